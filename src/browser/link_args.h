#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/commands.h"

namespace airgauge {

// Link facts of a finished capture, handed to the test-browser fetch.
struct LinkArgs {
  std::optional<double> dl_mbps;
  std::optional<double> rtt_ms;
  std::optional<std::string> rtt_source;
  std::optional<bool> icmp_proxied;
};

// The link facts a call carries under key (an object or an array of the members in order); none when
// absent or not a record.
std::optional<LinkArgs> link_args_arg(const Args& args, std::string_view key);

}  // namespace airgauge
