#include <cstdio>
#include <string_view>

#include "base/version.h"
#include "platform/shell.h"
#include "shell/app.h"

#ifdef AIRGAUGE_TEST_CONTROL
#include <cstdlib>

#include "diagnostics/net_label.h"
#include "platform/http.h"
#include "platform/test_control.h"
#include "update/update_commands.h"
#endif

int main(int argc, char** argv) {
  // The updater asks a freshly unpacked program which version it is before switching to it.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts(airgauge::kAppVersion);
    return 0;
  }
  airgauge::hold_quit_signals();
#ifdef AIRGAUGE_TEST_CONTROL
  airgauge::install_test_control();
  airgauge::apply_update_test_settings_from_env();
  // A test's own authority for its loopback HTTPS servers, and a file standing in for the system's store.
  if (const char* ca = std::getenv("AIRGAUGE_TEST_CA_FILE")) airgauge::set_test_ca_file(ca);
  if (const char* store = std::getenv("AIRGAUGE_TEST_SYSTEM_CA_FILE")) airgauge::set_test_system_store_file(store);
  if (const char* url = std::getenv("AIRGAUGE_TEST_NETLABEL_URL"); url && *url) airgauge::override_net_label_url(url);
#endif
  airgauge::run();
}
