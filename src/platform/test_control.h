#pragma once

namespace airgauge {

// Test builds only: when AIRGAUGE_TEST_CONTROL names a socket path, the program listens there for
// JSON-line requests (evaluate script in the page, emit an event, read or resize the window, close
// it, take a snapshot) so that end-to-end tests drive the real window and bridge.
void install_test_control();

}  // namespace airgauge
