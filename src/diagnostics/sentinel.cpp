#include "diagnostics/sentinel.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "context/app_context.h"
#include "base/clock.h"
#include "diagnostics/reports.h"
#include "base/folders.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/unicode.h"

namespace airgauge {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines split at "\n" with a "\r" before it removed; a final line feed opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

template <class Int>
std::optional<Int> parse_key(std::string_view text, std::string_view key) {
  for (std::string_view line : split_lines(text)) {
    if (line.substr(0, key.size()) != key) continue;
    std::string_view value = trim_ws(line.substr(key.size()));
    if (!value.empty() && value.front() == '+') {
      value.remove_prefix(1);
      if (!value.empty() && (value.front() == '-' || value.front() == '+')) continue;
    }
    if (value.empty() || (std::is_unsigned_v<Int> && value.front() == '-')) continue;
    Int out{};
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec == std::errc() && end == value.data() + value.size()) return out;
  }
  return std::nullopt;
}

void write_abnormal_exit_report(const std::filesystem::path& path) {
  const std::string home = home_dir().string();
  const std::string sentinel = redact_path(read_text(path), home);

  std::vector<std::string> lines;
  const std::string log = log_file_path().string();
  for (const std::string& file : {log + ".1", log}) {
    std::ifstream probe(file, std::ios::binary);
    if (!probe) continue;
    std::string text = read_text(file);
    if (!is_valid_utf8(text)) continue;
    for (auto l : split_lines(text)) lines.emplace_back(l);
  }
  const size_t first = lines.size() > 200 ? lines.size() - 200 : 0;
  std::string tail;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) tail += '\n';
    tail += lines[i];
  }

  nlohmann::json report = {
      {"app_version", kAppVersion},
      {"log_tail", redact_path(tail, home)},
      {"os_version", os_version_string()},
      {"platform", "windows"},
      {"sentinel", sentinel},
      {"timestamp", rfc3339_utc(SystemClock::now())},
      {"version", 1},
  };
  const auto dir = home_dir() / ".airgauge" / "pending_diagnostics";
  create_private_dirs(dir);
  const auto file = dir / (utc_stamp(SystemClock::now()) + "_error_windows.json");
  if (write_private_file(file, report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)))
    log_info("Diagnostics", fmt::format("Saved crash report: {}", file.string()));
}

}  // namespace

uint32_t ProcessProbe::current_pid() const { return static_cast<uint32_t>(::getpid()); }

std::optional<std::string> ProcessProbe::executable_of(uint32_t pid) const {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
  const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') return std::nullopt;
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  if (ec) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() >= kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::optional<std::string> ProcessProbe::own_executable() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

uint64_t ProcessProbe::uptime_ms() const { return airgauge::uptime_ms(); }
int64_t ProcessProbe::unix_seconds_now() const { return airgauge::unix_seconds_now(); }

std::filesystem::path sentinel_path() { return home_dir() / ".airgauge" / "windows_abnormal_exit"; }

std::optional<uint32_t> parse_sentinel_pid(std::string_view text) { return parse_key<uint32_t>(text, "pid:"); }

std::optional<int64_t> parse_sentinel_boot_epoch(std::string_view text) {
  return parse_key<int64_t>(text, "boot_epoch:");
}

std::filesystem::path canonicalize_or_keep(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

std::string normalize_exe_path(std::string_view path) {
  std::string s(path);
  if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
  for (char& c : s)
    if (c == '/') c = '\\';
  std::string valid = utf8_lossy(s);
  return utf8_to_lower(valid);
}

bool check_previous_session(const std::filesystem::path& path, const ProcessProbe& probe) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return false;
  const std::string text = read_text(path);
  const auto pid = parse_sentinel_pid(text);
  const auto own = probe.own_executable();
  if (pid && own && *pid != probe.current_pid()) {
    if (auto exe = probe.executable_of(*pid)) {
      const std::string theirs = canonicalize_or_keep(*exe).string();
      const std::string mine = canonicalize_or_keep(*own).string();
      if (!theirs.empty() && normalize_exe_path(theirs) == normalize_exe_path(mine)) {
        log_info("App", fmt::format("Session sentinel belongs to a running instance (pid {}) — another copy is "
                                    "open, not a crash; leaving it in place",
                                    *pid));
        return true;
      }
    }
  }
  if (auto boot = parse_sentinel_boot_epoch(text)) {
    // Wide arithmetic: a boot_epoch near the ends of the 64-bit range cannot overflow.
    const __int128 uptime_s = static_cast<__int128>(probe.uptime_ms() / 1000);
    const __int128 now = probe.unix_seconds_now();
    if ((now - uptime_s) - *boot >= 21) {
      log_info("App", "Previous session ended with an OS shutdown/restart, not a crash — skipping report");
      std::filesystem::remove(path, ec);
      return false;
    }
  }
  log_warn("App", "Previous session exited abnormally — saving diagnostic report");
  write_abnormal_exit_report(path);
  std::filesystem::remove(path, ec);
  return false;
}

bool check_previous_session(const std::filesystem::path& path) { return check_previous_session(path, ProcessProbe{}); }

void clear_session_sentinel() {
  const auto path = sentinel_path();
  const auto pid = parse_sentinel_pid(read_text(path));
  if (pid && *pid != static_cast<uint32_t>(::getpid())) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace airgauge
