#pragma once
// Where the subsystems plug into start-up: their command bodies and their part of the setup step.
#include "platform/shell.h"

namespace airgauge {

// Attaches the command bodies of subsystems 3 to 7 to the dispatcher's table.
void register_subsystem_commands();
// The setup step's work: the consent cache, the private runtime and the crash-report sweep.
void setup_subsystems(Shell& app);

}  // namespace airgauge
