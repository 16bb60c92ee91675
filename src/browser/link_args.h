#pragma once
#include <optional>
#include <string>

namespace airgauge {

// Link facts of a finished capture, handed to the test-browser fetch.
struct LinkArgs {
  std::optional<double> dl_mbps;
  std::optional<double> rtt_ms;
  std::optional<std::string> rtt_source;
  std::optional<bool> icmp_proxied;
};

}  // namespace airgauge
