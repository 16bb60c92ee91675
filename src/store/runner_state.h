#pragma once
// Shared state of the upload sweep and the marker runner.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace airgauge {

struct UploadRunnerState {
  std::atomic<bool> running{false};   // one sweep at a time
  std::atomic<bool> quitting{false};  // set at the exit request; no upload events afterwards
};

std::shared_ptr<UploadRunnerState> new_upload_runner_state();

struct MarkerDrainRequest {
  std::string reason;
  std::optional<bool> auto_upload;  // on, off or unset
};

struct MarkerRunnerState {
  struct Inner {
    std::optional<MarkerDrainRequest> pending;
    bool running = false;
  };
  std::mutex mutex;
  Inner inner;
};

}  // namespace airgauge
