#pragma once
// The session sentinel: written at start, judged at the next start, removed at a clean exit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace airgauge {

std::filesystem::path sentinel_path();
std::optional<uint32_t> parse_sentinel_pid(std::string_view text);
std::optional<int64_t> parse_sentinel_boot_epoch(std::string_view text);
// True only when another running copy of this program owns the sentinel.
bool check_previous_session(const std::filesystem::path& path);
void clear_session_sentinel();

std::filesystem::path canonicalize_or_keep(const std::filesystem::path& p);
std::string normalize_exe_path(std::string_view path);

// The process facts the running-instance test needs; replaceable in tests.
struct ProcessProbe {
  virtual ~ProcessProbe() = default;
  virtual uint32_t current_pid() const;
  // The executable of a live (not zombie) process, or nothing.
  virtual std::optional<std::string> executable_of(uint32_t pid) const;
  virtual std::optional<std::string> own_executable() const;
  virtual uint64_t uptime_ms() const;
  virtual int64_t unix_seconds_now() const;
};

bool check_previous_session(const std::filesystem::path& path, const ProcessProbe& probe);

}  // namespace airgauge
