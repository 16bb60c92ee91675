#include "store/consent.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/process.h"
#include "base/folders.h"
#include "base/log.h"
#include "base/text.h"
#include "store/capture_records.h"
#include "store/strict_json.h"

namespace airgauge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::mutex g_consent_mutex;
std::optional<ConsentState> g_consent;

fs::path temp_path_for(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

}  // namespace

PrefsOutcome read_prefs_file(const fs::path& path) {
  FileText file = read_file_text(path);
  if (file.missing) return PrefsMissing{};
  if (file.error) return fmt::format("read {}: {}", path.string(), *file.error);
  if (!is_valid_utf8(file.text)) return fmt::format("read {}: stream did not contain valid UTF-8", path.string());
  auto parsed = parse_strict_json(file.text);
  if (auto* e = std::get_if<std::string>(&parsed)) return fmt::format("parse {}: {}", path.string(), *e);
  auto& doc = std::get<StrictJson>(parsed);
  if (!doc.value.is_object())
    return fmt::format("parse {}: invalid type: expected struct Prefs", path.string());
  for (const auto& d : doc.duplicates)
    if (d.path.empty() && d.key == "auto_upload")
      return fmt::format("parse {}: duplicate field `auto_upload`", path.string());
  Prefs prefs;
  for (auto& [k, v] : doc.value.items()) {
    if (k == "auto_upload") {
      if (v.is_boolean()) prefs.auto_upload = v.get<bool>();
      else if (!v.is_null())
        return fmt::format("parse {}: invalid type for `auto_upload`: expected a boolean", path.string());
      continue;
    }
    prefs.other_keys[k] = v;
  }
  return prefs;
}

PrefsOutcome load_prefs() {
  const auto alternate = alternate_data_dir();
  auto data = data_dir();
  if (auto* e = std::get_if<std::string>(&data)) return *e;
  PrefsOutcome primary = read_prefs_file(std::get<fs::path>(data) / kPrefsFile);
  if (!std::holds_alternative<PrefsMissing>(primary) || !alternate) return primary;
  return read_prefs_file(*alternate / kPrefsFile);
}

std::string serialize_prefs(bool enabled, const std::map<std::string, json>& other_keys) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["auto_upload"] = enabled;
  for (const auto& [k, v] : other_keys) out[k] = nlohmann::ordered_json::parse(v.dump());
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ConsentState read_upload_consent() {
  std::lock_guard lock(g_consent_mutex);
  if (g_consent) return *g_consent;
  ConsentState state;
  PrefsOutcome outcome = load_prefs();
  if (auto* prefs = std::get_if<Prefs>(&outcome)) {
    if (prefs->auto_upload) state = {*prefs->auto_upload, false};
    else state = {true, true};
  } else if (std::holds_alternative<PrefsMissing>(outcome)) {
    state = {true, true};
  } else {
    log_warn("UploadConsent", fmt::format("{} — uploading stays off", std::get<std::string>(outcome)));
    state = {false, true};
  }
  g_consent = state;
  return state;
}

std::optional<std::string> write_upload_consent(bool enabled) {
  std::lock_guard lock(g_consent_mutex);
  std::map<std::string, json> other;
  PrefsOutcome current = load_prefs();
  if (auto* prefs = std::get_if<Prefs>(&current)) {
    other = std::move(prefs->other_keys);
  } else if (auto* e = std::get_if<std::string>(&current)) {
    log_warn("UploadConsent", fmt::format("{} — overwriting with the user's answer", *e));
  }
  auto data = data_dir();
  if (auto* e = std::get_if<std::string>(&data)) return *e;
  const fs::path target = std::get<fs::path>(data) / kPrefsFile;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fmt::format("create {}: {}", target.parent_path().string(), os_error_text(ec.value()));
  const fs::path tmp = temp_path_for(target);
  const std::string bytes = serialize_prefs(enabled, other);
  {
    FILE* f = std::fopen(tmp.c_str(), "wbe");
    if (!f) return fmt::format("write {}: {}", tmp.string(), os_error_text(errno));
    // Like everything under the data folder, for the user alone (a left-over file keeps its mode).
    (void)::fchmod(fileno(f), 0600);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const int write_errno = errno;
    if (std::fclose(f) != 0 || !ok) return fmt::format("write {}: {}", tmp.string(), os_error_text(ok ? errno : write_errno));
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fmt::format("rename into {}: {}", target.string(), os_error_text(ec.value()));
  }
  g_consent = ConsentState{enabled, false};
  return std::nullopt;
}

void remove_stale_prefs_temporary() {
  auto data = data_dir();
  if (!std::holds_alternative<fs::path>(data)) return;
  const fs::path tmp = temp_path_for(std::get<fs::path>(data) / kPrefsFile);
  (void)remove_stale_temporary(tmp, std::chrono::minutes(1));
}

void reset_upload_consent_cache() {
  std::lock_guard lock(g_consent_mutex);
  g_consent.reset();
}

}  // namespace airgauge
