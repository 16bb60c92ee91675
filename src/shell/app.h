#pragma once
// Start-up and the application run.
#include <filesystem>
#include <optional>

#include "platform/shell.h"

namespace airgauge {

// Builds everything, opens the window and runs the event loop; never returns.
[[noreturn]] void run();
void setup_app(Shell& app);
void register_shell_commands();

// The sentinel's text: started (RFC 3339 UTC), boot_epoch and pid lines, no final newline.
std::string sentinel_text();

}  // namespace airgauge
