#pragma once
// What the store asks of a capture. The capture layer sits above the store, so the shell installs
// the link at start-up; until then there is no capture to reach.
#include <functional>

#include "platform/runtime.h"

namespace airgauge {

struct CaptureLink {
  // Tells a running capture the new automatic-upload setting; nothing when none runs.
  std::function<Task<void>(bool auto_upload)> send_autoupload;
  // True while a capture's tool runs.
  std::function<bool()> capture_running;
};

void set_capture_link(CaptureLink link);
CaptureLink capture_link();

}  // namespace airgauge
