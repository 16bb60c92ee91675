#include "shell/subsystems.h"

#include "browser/browser_state.h"
#include "capture/capture_control.h"
#include "capture/python_runtime.h"
#include "diagnostics/connectivity.h"
#include "platform/process.h"
#include "shell/app.h"
#include "store/capture_link.h"
#include "store/consent.h"
#include "store/consent_change.h"

namespace airgauge {

void register_subsystem_commands() {
  register_capture_commands();
  register_consent_commands();
  register_connectivity_commands();
  register_browser_state_commands();
}

void setup_subsystems(Shell& app) {
  ignore_sigpipe();
  std::shared_ptr<CaptureState> capture = app.state<CaptureState>();
  set_capture_link({[capture](bool on) { return send_autoupload_to_capture(*capture, on); },
                    [capture] { return capture->running.load(); }});
  (void)read_upload_consent();
  auto runtime = resolve_python_runtime(app);
  if (auto* rt = std::get_if<PythonRuntime>(&runtime))
    set_default_r2_path(rt->site_packages / "airgauge" / "default_r2.json");
}

}  // namespace airgauge
