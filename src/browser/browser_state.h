#pragma once
// Shared state of the test-browser fetch, and the one abort that the capture start, the page's cancel
// and the exit request all use.
#include <atomic>
#include <memory>

#include "platform/async_sync.h"
#include "platform/process.h"

namespace airgauge {

class Shell;

struct BrowserState {
  // The helper child of the running fetch; the only handle the program keeps on it.
  AsyncLocked<std::shared_ptr<Child>> fetch_slot;
  // A fetch is in progress.
  std::atomic<bool> fetch_running{false};
  // Wakes the fetch's read loop; a wake-up with nobody waiting is lost.
  Notify fetch_cancel;
};

// Takes the running helper out of the slot, wakes the fetch, kills the helper and awaits its exit; true
// when there was one.
Task<bool> abort_browser_fetch(BrowserState& state);

// Before a capture starts: the abort, its log line, and job slot 1 released in every case. A null
// state (no test browser in this process) only releases the slot.
Task<void> abort_browser_fetch_for_capture(std::shared_ptr<BrowserState> state);

// On the exit request, on the calling (main) thread until done.
void abort_browser_fetch_on_quit(Shell& app);

// The page's browser_cancel: the abort, slot 1 released; the abort's result.
Task<bool> browser_cancel(std::shared_ptr<BrowserState> state);

void register_browser_state_commands();

}  // namespace airgauge
