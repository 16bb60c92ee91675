#include "browser/browser_state.h"

#include "platform/job_slots.h"
#include "platform/shell.h"
#include "platform/commands.h"
#include "base/log.h"

namespace airgauge {

Task<bool> abort_browser_fetch(BrowserState& state) {
  std::shared_ptr<Child> child;
  {
    auto slot = co_await state.fetch_slot.lock();
    child = std::move(*slot);
    slot->reset();
  }
  state.fetch_cancel.notify_all();
  if (!child) co_return false;
  if (child->kill()) {
    ExitStatus ignored = co_await child->wait();
    (void)ignored;
  }
  state.fetch_running.store(false);
  co_return true;
}

Task<void> abort_browser_fetch_for_capture(std::shared_ptr<BrowserState> state) {
  if (state) {
    const bool stopped = co_await abort_browser_fetch(*state);
    if (stopped) log_info("Browser", "aborted in-flight fetch: capture starting");
  }
  release_job_slot(1);
}

void abort_browser_fetch_on_quit(Shell& app) {
  auto state = app.state<BrowserState>();
  Runtime::get().block_on([](std::shared_ptr<BrowserState> s) -> Task<void> {
    const bool stopped = co_await abort_browser_fetch(*s);
    if (stopped) log_info("Browser", "aborted in-flight fetch: app quitting");
    release_job_slot(1);
  }(state));
}

Task<bool> browser_cancel(std::shared_ptr<BrowserState> state) {
  const bool stopped = co_await abort_browser_fetch(*state);
  release_job_slot(1);
  co_return stopped;
}

void register_browser_state_commands() {
  register_task("browser_cancel", [](Shell& app, Args) -> Task<Outcome> {
    co_return Outcome::ok(co_await browser_cancel(app.state<BrowserState>()));
  });
}

}  // namespace airgauge
