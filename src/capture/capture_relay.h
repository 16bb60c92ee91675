#pragma once
// The five tasks that follow one capture tool (spawned by the capture start).
#include <atomic>
#include <memory>

#include "capture/capture_control.h"

namespace airgauge {

// The values one capture hands to its tasks.
struct CaptureRun {
  std::shared_ptr<CaptureState> state;
  std::shared_ptr<EventSink> events;
  uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> events_seen = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> complete_seen = std::make_shared<std::atomic<bool>>(false);
  // Set when the standard-error reader has reached the end of its pipe.
  std::shared_ptr<Latch> stderr_done = std::make_shared<Latch>();
  CaptureTimings timings;
};

Task<void> read_capture_stdout(CaptureRun run, UniqueFd out);
Task<void> read_capture_stderr(CaptureRun run, UniqueFd err);
Task<void> forward_probe_batches(CaptureRun run);
Task<void> capture_child_reaper(std::shared_ptr<Child> child);
Task<void> capture_startup_watchdog(CaptureRun run, std::shared_ptr<Child> child);

// Writes one line to the host's own standard error.
void host_stderr_line(const std::string& text);

}  // namespace airgauge
