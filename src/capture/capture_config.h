#pragma once
#include <optional>
#include <string>

namespace airgauge {

// What the page asks of a capture; every member optional, other keys ignored.
struct CaptureConfig {
  std::optional<std::string> location;
  std::optional<std::string> network;
  std::optional<std::string> duration;
  std::optional<std::string> privacy;
  std::optional<std::string> profile;
  std::optional<std::string> schedule;
};

}  // namespace airgauge
