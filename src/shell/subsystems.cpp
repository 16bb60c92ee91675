#include "shell/subsystems.h"

namespace airgauge {

void register_subsystem_commands() {}

void setup_subsystems(Shell&) {}

}  // namespace airgauge
