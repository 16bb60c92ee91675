#pragma once
// The test browser's launch check (check_chromium) and the older self-contained install
// (install_chromium) with its progress on "chromium-progress".
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "browser/helper_runtime.h"
#include "platform/runtime.h"

namespace airgauge {

struct ChromiumProgress {
  std::string status;
  uint32_t percent = 0;
};

// The download output's reader: counts the "Downloading " lines and turns "NN% of " into progress.
class ChromiumProgressParser {
 public:
  static constexpr uint32_t kExpectedDownloads = 3;
  std::optional<ChromiumProgress> line(std::string_view text);

 private:
  uint32_t downloads_ = 0;
};

// The trimmed error lines that carry information (stack frames, carets and the runtime's version
// line left out).
std::vector<std::string> install_error_line_filter(const std::vector<std::string>& lines);
// From the first kept line holding "Error" (else the first kept line), at most three, joined by " | ".
std::string first_error_lines(const std::vector<std::string>& lines);
// The last three non-blank lines of pip's error output, joined by " | ".
std::string pip_error_summary(std::string_view stderr_text);

struct ChromiumTimings {
  std::chrono::milliseconds check{20000};
  std::chrono::milliseconds pip{120000};
  std::chrono::milliseconds download{600000};
  std::chrono::milliseconds verify{30000};
};

// True when the runtime's launch check prints "1"; false when it prints anything else or hangs.
Task<std::variant<bool, std::string>> check_chromium(ChromiumTimings timings = {});

// Null on success, else the step's error text; progress goes to `events`.
Task<std::optional<std::string>> install_chromium(EmitEvent events, ChromiumTimings timings = {});

}  // namespace airgauge
