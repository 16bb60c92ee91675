#pragma once
// Shared state of the one capture that may run at a time.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_sync.h"
#include "platform/process.h"

namespace airgauge {

// The capture tool as the state knows it: its pid, the handle taken at spawn (every kill goes through
// it), and the capture it belongs to.
struct CaptureChild {
  uint32_t pid = 0;
  std::shared_ptr<Child> handle;
  uint64_t generation = 0;
};

struct StderrTail {
  static constexpr size_t kMaxLines = 50;
  std::deque<std::string> lines;  // oldest first
  uint64_t generation = 0;        // the capture whose lines these are
};

struct CaptureState {
  // The line channel to the running tool; dropping the writer closes the tool's standard input.
  AsyncLocked<std::unique_ptr<PipeWriter>> stdin_pipe;
  // A capture tool has been started and has not been seen to end. Read without a lock.
  std::atomic<bool> running{false};
  // Probe rows not yet sent to the page, in arrival order.
  AsyncLocked<std::vector<nlohmann::json>> probes;
  // The tool of the capture, for the forced kill.
  AsyncLocked<std::optional<CaptureChild>> pid;
  // The tool's last standard-error lines.
  AsyncLocked<StderrTail> stderr_tail;

  // A start is in progress (claimed atomically together with the test of `running`).
  std::atomic<bool> starting{false};
  // Each capture has a generation; the one whose tasks may still act on the state, or 0 when none.
  std::atomic<uint64_t> active_generation{0};
  std::atomic<uint64_t> last_generation{0};

  // Ends the capture of that generation for the host (clears `running`); false when it is not the
  // active one any more, which tells the caller that someone else ended it.
  bool end_capture(uint64_t generation) {
    uint64_t expected = generation;
    if (!active_generation.compare_exchange_strong(expected, 0)) return false;
    running.store(false);
    return true;
  }
  bool is_active(uint64_t generation) const { return active_generation.load() == generation; }
};

std::shared_ptr<CaptureState> new_capture_state();

}  // namespace airgauge
