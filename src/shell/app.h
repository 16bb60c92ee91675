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

// Path of the default crash-upload configuration, set once by the setup step.
std::optional<std::filesystem::path> default_r2_path();
void set_default_r2_path(std::filesystem::path path);

// The sentinel's text: started (RFC 3339 UTC), boot_epoch and pid lines, no final newline.
std::string sentinel_text();

}  // namespace airgauge
