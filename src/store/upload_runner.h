#pragma once
// The upload sweep: one management-tool upload run at a time over the captures folder, its output
// relayed to the page as "upload-event", closed by one synthetic "upload_runner_done".
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/runtime.h"

namespace airgauge {

struct UploadRunnerState;
struct MarkerRunnerState;

struct SweepContext {
  // Sends one "upload-event" payload to the page; must not block.
  std::function<void(const nlohmann::ordered_json&)> emit;
  std::function<bool()> capture_running;
  std::shared_ptr<UploadRunnerState> runner;
  std::shared_ptr<MarkerRunnerState> markers;
  // How long the output may stay open after the child has exited (a grandchild holding the pipe).
  std::chrono::milliseconds drain_limit{5000};
};

// Starts a sweep or skips it; the error text when the child could not be started. Never waits for
// the child.
Task<std::optional<std::string>> start_upload_sweep(SweepContext context);

void register_upload_commands();

}  // namespace airgauge
