#pragma once
// Whole-file reads and writes, and operating-system error texts as the program shows them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace airgauge {

// "Broken pipe (os error 32)": an operating-system error as the program shows it.
std::string os_error_text(int err);

// The most a record or settings file may hold; anything larger counts as unreadable.
inline constexpr uint64_t kMaxRecordFileBytes = 64ull << 20;

// A whole file as text: none when it does not exist, else its bytes or the error text. Only a regular
// file is read (a FIFO or a device is refused without waiting on it), and at most max_bytes of it.
struct FileText {
  bool missing = false;
  std::optional<std::string> error;
  std::string text;
};
FileText read_file_text(const std::filesystem::path& path, uint64_t max_bytes = kMaxRecordFileBytes);

// Replaces a file in one step: the bytes go to a temporary file beside it (mode `mode`, flushed to
// disk), which is then renamed over the target, so a reader sees the old file or the new one, never
// a part. The error text on failure; the temporary file does not outlive a failure.
std::optional<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             unsigned mode = 0600);

// Removes a temporary file a killed writer left behind: a regular file not modified for `age`, so
// that one another running copy is still writing stays. True when it was removed.
bool remove_stale_temporary(const std::filesystem::path& path, std::chrono::seconds age);

}  // namespace airgauge
