#pragma once
// Changing the upload consent from the page, and carrying the change to what runs.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime.h"

namespace airgauge {

class Shell;
struct CaptureLink;
struct UploadRunnerState;

// The marker runner's drain request: a reason and the new automatic-upload setting. The marker runner
// installs its request_marker_drain here at start-up; until then a consent change asks for no drain.
using MarkerDrainRequester = std::function<void(const std::string& reason, bool auto_upload)>;
void set_marker_drain_hook(std::function<void(Shell& app, const std::string& reason, bool auto_upload)> hook);
MarkerDrainRequester marker_drain_for(Shell& app);

// Stores the answer; when it changed, tells a running capture and asks for a marker drain. The result
// {"upload_in_flight": bool}, or the write's error text.
Task<std::variant<nlohmann::ordered_json, std::string>> set_upload_consent(bool enabled, const CaptureLink& capture,
                                                                   const UploadRunnerState& runner,
                                                                   const MarkerDrainRequester& drain);

void register_consent_commands();

}  // namespace airgauge
