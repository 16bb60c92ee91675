#pragma once
// The deferred-upload beacon: a small note on the upload endpoint about a capture whose upload did
// not complete.
#include <chrono>
#include <optional>
#include <string>

#include "platform/runtime.h"

namespace airgauge {

struct BeaconArgs {
  std::string capture_id;
  std::string reason;
  std::string sweep_state;
  std::optional<double> est_upload_secs;
  std::optional<double> uplink_mbps;
};

// The beacon's compact JSON text with its keys in ascending order.
std::string deferred_beacon_text(const BeaconArgs& args, bool auto_upload, uint64_t pending_count,
                                 std::chrono::system_clock::time_point now);

// Sends the beacon when consent is on and an upload configuration loads; never fails.
Task<void> write_deferred_beacon(BeaconArgs args);

void register_beacon_commands();

}  // namespace airgauge
