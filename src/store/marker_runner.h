#pragma once
// The marker runner: drains of the management tool's marker outbox, one child at a time with at most
// one request waiting behind it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/runner_state.h"

namespace airgauge {

// Never fails and never waits: starts a runner, or leaves the request pending behind the running one.
void request_marker_drain(std::shared_ptr<MarkerRunnerState> state, MarkerDrainRequest request);

std::vector<std::string> marker_runner_args(std::optional<bool> auto_upload);

// Keeps the characters "!" to "~" and stops after `limit` of them.
std::string sanitize_marker_reason(std::string_view text, size_t limit);

// "exit code: 3", or in hexadecimal ("exit code: 0xfffffff5") when the signed code is negative.
std::string marker_exit_status_text(int32_t code);

// The page's request: nothing while a capture runs, else a drain asserting the current consent.
void drain_markers(bool capture_running, std::shared_ptr<MarkerRunnerState> state, std::string_view reason);

void register_marker_commands();

}  // namespace airgauge
