#include "platform/shell.h"
#include "shell/app.h"

#ifdef AIRGAUGE_TEST_CONTROL
#include "platform/test_control.h"
#endif

int main() {
  airgauge::hold_quit_signals();
#ifdef AIRGAUGE_TEST_CONTROL
  airgauge::install_test_control();
#endif
  airgauge::run();
}
