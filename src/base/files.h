#pragma once
// Whole-file reads and writes, and operating-system error texts as the program shows them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace airgauge {

// "Broken pipe (os error 32)": an operating-system error as the program shows it.
std::string os_error_text(int err);

// A whole file as text: none when it does not exist, else its bytes or the error text.
struct FileText {
  bool missing = false;
  std::optional<std::string> error;
  std::string text;
};
FileText read_file_text(const std::filesystem::path& path);

// Replaces a file in one step: the bytes go to a temporary file beside it (mode `mode`, flushed to
// disk), which is then renamed over the target, so a reader sees the old file or the new one, never
// a part. The error text on failure; the temporary file does not outlive a failure.
std::optional<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             unsigned mode = 0600);

}  // namespace airgauge
