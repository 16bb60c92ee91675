#include "shell/subsystems.h"

#include "browser/browser_state.h"
#include "capture/browser_runtime.h"
#include "capture/capture_control.h"
#include "capture/python_runtime.h"
#include "diagnostics/beacon.h"
#include "diagnostics/connectivity.h"
#include "diagnostics/net_label.h"
#include "diagnostics/r2_config.h"
#include "diagnostics/report_upload.h"
#include "platform/process.h"
#include "context/app_context.h"
#include "shell/app.h"
#include "store/capture_files.h"
#include "store/capture_link.h"
#include "store/child_lines.h"
#include "store/consent.h"
#include "store/consent_change.h"
#include "store/marker_runner.h"
#include "store/rating.h"
#include "store/store_commands.h"
#include "store/upload_runner.h"
#include "update/update_commands.h"
#include "update/version_manifest.h"

namespace airgauge {

void register_subsystem_commands() {
  set_tool_runtime_resolver([]() -> std::variant<ToolRuntime, std::string> {
    auto runtime = resolve_python_runtime();
    if (auto* e = std::get_if<std::string>(&runtime)) return *e;
    const PythonRuntime& rt = std::get<PythonRuntime>(runtime);
    return ToolRuntime{rt.python, child_environment(rt), child_env_remove()};
  });
  register_capture_commands();
  register_consent_commands();
  register_connectivity_commands();
  set_helper_runtime_source(browser_helper_runtime_source());
  register_browser_state_commands();
  register_capture_store_commands();
  register_upload_commands();
  register_marker_commands();
  register_rating_commands();
  register_r2_commands();
  register_net_label_commands();
  register_beacon_commands();
  register_update_commands();
  set_event_report_sender([](const std::string& type, const nlohmann::json& extra) { upload_event_report(type, extra); });
}

void setup_subsystems(Shell& app) {
  ignore_sigpipe();
  std::shared_ptr<CaptureState> capture = app.state<CaptureState>();
  set_capture_link({[capture](bool on) { return send_autoupload_to_capture(*capture, on); },
                    [capture] { return capture->running.load(); }});
  remove_stale_prefs_temporary();
  remove_stale_version_cache_temporary();
  remove_stale_registry_temporaries();
  (void)read_upload_consent();
  auto runtime = resolve_python_runtime(app);
  if (auto* rt = std::get_if<PythonRuntime>(&runtime))
    set_default_r2_path(rt->site_packages / "airgauge" / "default_r2.json");
  Runtime::get().spawn(sweep_crash_reports(kAppVersion));
}

}  // namespace airgauge
