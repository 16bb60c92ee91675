#include "store/consent_change.h"

#include <mutex>

#include "platform/shell.h"
#include "platform/commands.h"
#include "base/log.h"
#include "store/capture_link.h"
#include "store/consent.h"
#include "store/runner_state.h"

namespace airgauge {
namespace {

std::mutex g_hook_mutex;
std::function<void(Shell&, const std::string&, bool)> g_drain_hook;

}  // namespace

void set_marker_drain_hook(std::function<void(Shell&, const std::string&, bool)> hook) {
  std::lock_guard l(g_hook_mutex);
  g_drain_hook = std::move(hook);
}

MarkerDrainRequester marker_drain_for(Shell& app) {
  std::function<void(Shell&, const std::string&, bool)> hook;
  {
    std::lock_guard l(g_hook_mutex);
    hook = g_drain_hook;
  }
  if (!hook) return nullptr;
  return [hook, app = &app](const std::string& reason, bool auto_upload) { hook(*app, reason, auto_upload); };
}

Task<std::variant<PageJson, std::string>> set_upload_consent(bool enabled, const CaptureLink& capture,
                                                                   const UploadRunnerState& runner,
                                                                   const MarkerDrainRequester& drain) {
  const ConsentState old = read_upload_consent();
  if (auto e = write_upload_consent(enabled)) co_return *e;
  if (enabled != old.auto_upload) {
    if (capture.send_autoupload) co_await capture.send_autoupload(enabled);
    if (drain) drain("auto-upload-toggle", enabled);
  }
  const bool in_flight = !enabled && runner.running.load();
  if (in_flight)
    log_info("UploadConsent", "uploading turned off mid-sweep; the running sweep will finish its queued captures");
  co_return PageJson{{"upload_in_flight", in_flight}};
}

void register_consent_commands() {
  register_task("upload_consent_state", [](Shell&, Args) -> Task<Outcome> {
    const ConsentState c = read_upload_consent();
    co_return Outcome::ok({{"auto_upload", c.auto_upload}, {"unanswered", c.unanswered}});
  });
  register_task("set_upload_consent", [](Shell& app, Args args) -> Task<Outcome> {
    auto result = co_await set_upload_consent(args.boolean("enabled"), capture_link(),
                                              *app.state<UploadRunnerState>(), marker_drain_for(app));
    if (auto* e = std::get_if<std::string>(&result)) co_return Outcome::err(*e);
    co_return Outcome::ok(std::get<PageJson>(result));
  });
}

}  // namespace airgauge
