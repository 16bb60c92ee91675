#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/commands.h"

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

// The configuration a call carries under key, given as an object or as an array of its members in
// order; members that are not strings count as absent.
CaptureConfig capture_config_arg(const Args& args, std::string_view key);

}  // namespace airgauge
