#pragma once
// The close request, the quit handshake with the page, and the exit.
#include <atomic>
#include <memory>

#include "platform/shell.h"

namespace airgauge {

struct QuitConfirmed {
  std::atomic<bool> value{false};
};

void on_close_requested(Shell& app, const std::shared_ptr<QuitConfirmed>& confirmed, const std::string& label,
                        WindowEvent& event);
void on_run_event(Shell& app, RunEvent& event);
void confirm_quit(Shell& app, QuitConfirmed& confirmed);

}  // namespace airgauge
