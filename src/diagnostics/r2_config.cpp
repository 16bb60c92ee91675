#include "diagnostics/r2_config.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/files.h"
#include "base/folders.h"
#include "base/log.h"
#include "platform/commands.h"
#include "store/strict_json.h"

namespace airgauge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::mutex g_default_mutex;
std::optional<fs::path> g_default_path;

// "line 3, column 7" of a byte offset.
std::string position_of(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

// The JSON reader's exception message carries an excerpt of the text; keep only its position.
std::string syntax_error_text(std::string_view text) {
  try {
    [[maybe_unused]] const json parsed = json::parse(text);
  } catch (const json::parse_error& e) {
    return fmt::format("{}: syntax error", position_of(text, e.byte == 0 ? 0 : e.byte - 1));
  } catch (...) {
  }
  return "syntax error";
}

// Writes the whole buffer, then flushes it to disk; the fd is closed in every case.
bool write_all_and_sync(std::string_view bytes, int fd) {
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::optional<fs::path> default_r2_path() {
  std::lock_guard l(g_default_mutex);
  return g_default_path;
}

void set_default_r2_path(fs::path path) {
  std::lock_guard l(g_default_mutex);
  if (!g_default_path) g_default_path = std::move(path);
}

std::string hex_encode_bytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string report_upload_url(const R2Config& config, std::string_view key) {
  std::string_view base = config.upload_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/upload/{}", base, key);
}

std::variant<R2Config, std::string> parse_r2_config(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (std::holds_alternative<std::string>(parsed)) return syntax_error_text(text);
  const StrictJson& doc = std::get<StrictJson>(parsed);
  if (!doc.value.is_object()) return "line 1, column 1: invalid type, expected struct R2Config";
  for (const auto& d : doc.duplicates)
    if (d.path.empty() && (d.key == "upload_url" || d.key == "upload_token" || d.key == "uploader_id"))
      return fmt::format("duplicate field `{}`", d.key);
  R2Config config;
  const std::pair<const char*, std::string*> members[] = {
      {"upload_url", &config.upload_url}, {"upload_token", &config.upload_token}, {"uploader_id", &config.uploader_id}};
  for (const auto& [name, out] : members) {
    auto it = doc.value.find(name);
    if (it == doc.value.end()) return fmt::format("missing field `{}`", name);
    if (!it->is_string()) return fmt::format("invalid type for field `{}`, expected a string", name);
    *out = it->get<std::string>();
  }
  return config;
}

std::optional<R2Config> load_r2_config() {
  const fs::path path = home_dir() / ".airgauge" / "r2.json";
  FileText existing = read_file_text(path);
  if (!existing.missing && !existing.error) {
    auto parsed = parse_r2_config(existing.text);
    if (auto* c = std::get_if<R2Config>(&parsed)) return *c;
    log_warn("CrashUpload", fmt::format("r2.json at {} failed to parse: {}", path.string(), std::get<std::string>(parsed)));
    return std::nullopt;
  }
  if (existing.error) return std::nullopt;

  auto data = data_dir();
  if (!std::holds_alternative<fs::path>(data)) return std::nullopt;
  const fs::path folder = std::get<fs::path>(data);
  const fs::path target = folder / "r2.json";
  const auto default_path = default_r2_path();
  if (!default_path) return std::nullopt;
  FileText defaults = read_file_text(*default_path);
  if (defaults.missing || defaults.error) return std::nullopt;
  json object = json::parse(defaults.text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;

  char random[16];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::nullopt;
  const std::string uploader_id = hex_encode_bytes(std::string_view(random, sizeof random));
  object["uploader_id"] = uploader_id;
  const std::string buffer = object.dump(2) + "\n";  // nlohmann's objects keep their keys sorted

  create_private_dirs(folder);
  if (!fs::is_directory(folder)) return std::nullopt;
  const fs::path temp = folder / fmt::format("r2.json.tmp-{}-{}", ::getpid(), uploader_id);
  // A private, freshly made file: O_EXCL refuses a name planted in advance (a link elsewhere).
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  if (!write_all_and_sync(buffer, fd)) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  // The hard link succeeds for exactly one creator; every other one reads the winner's file.
  const bool linked = ::link(temp.c_str(), target.c_str()) == 0;
  ::unlink(temp.c_str());
  std::string text;
  if (linked) {
    log_info("CrashUpload", "Auto-provisioned R2 config");
    text = buffer;
  } else {
    FileText winner = read_file_text(target);
    if (winner.missing || winner.error) return std::nullopt;
    text = std::move(winner.text);
  }
  auto parsed = parse_r2_config(text);
  if (auto* c = std::get_if<R2Config>(&parsed)) return *c;
  return std::nullopt;
}

std::optional<std::string> get_uploader_id() {
  auto data = data_dir();
  if (!std::holds_alternative<fs::path>(data)) return std::nullopt;
  FileText file = read_file_text(std::get<fs::path>(data) / "r2.json");
  if (file.missing || file.error) return std::nullopt;
  json value = json::parse(file.text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto it = value.find("uploader_id");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void register_r2_commands() {
  register_task("get_uploader_id", [](Shell&, Args) -> Task<Outcome> {
    auto id = get_uploader_id();
    co_return Outcome::ok(id ? json(*id) : json(nullptr));
  });
}

}  // namespace airgauge
