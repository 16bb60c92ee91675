#include "shell/subsystems.h"

#include "browser/browser_state.h"
#include "capture/browser_runtime.h"
#include "capture/capture_control.h"
#include "capture/python_runtime.h"
#include "diagnostics/connectivity.h"
#include "platform/process.h"
#include "shell/app.h"
#include "store/capture_link.h"
#include "store/consent.h"
#include "store/consent_change.h"
#include "store/store_commands.h"
#include "update/update_commands.h"
#if __has_include("diagnostics/report_upload.h")
#include "diagnostics/report_upload.h"
#define AIRGAUGE_HAS_REPORT_UPLOAD 1
#endif

namespace airgauge {

void register_subsystem_commands() {
  register_capture_commands();
  register_consent_commands();
  register_connectivity_commands();
  set_helper_runtime_source(browser_helper_runtime_source());
  register_browser_state_commands();
  register_capture_store_commands();
  register_update_commands();
#ifdef AIRGAUGE_HAS_REPORT_UPLOAD
  set_event_report_sender([](const std::string& type, const nlohmann::json& extra) { upload_event_report(type, extra); });
#endif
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
