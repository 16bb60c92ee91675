#include "capture/capture_control.h"
#include "platform/shell.h"
#include "platform/commands.h"

namespace airgauge {
namespace {

Outcome from_error(const std::optional<std::string>& error) {
  return error ? Outcome::err(*error) : Outcome::ok();
}

}  // namespace

void register_capture_commands() {
  register_task("start_capture", [](Shell& app, Args args) -> Task<Outcome> {
    co_return from_error(
        co_await launch_capture(app.state<CaptureState>(), capture_config_arg(args, "config"), program_capture_host(app)));
  });
  register_task("stop_capture", [](Shell& app, Args) -> Task<Outcome> {
    co_return from_error(co_await stop_capture(app.state<CaptureState>(), program_capture_host(app)));
  });
  register_task("send_note", [](Shell& app, Args args) -> Task<Outcome> {
    co_await send_note(*app.state<CaptureState>(), args.string("text"));
    co_return Outcome::ok();
  });
  register_task("request_speed_test", [](Shell& app, Args) -> Task<Outcome> {
    co_await request_speed_test(*app.state<CaptureState>());
    co_return Outcome::ok();
  });
  register_task("request_youtube_test", [](Shell& app, Args) -> Task<Outcome> {
    co_await request_youtube_test(*app.state<CaptureState>());
    co_return Outcome::ok();
  });
  register_task("get_stderr", [](Shell& app, Args) -> Task<Outcome> {
    co_return Outcome::ok(co_await get_stderr(*app.state<CaptureState>()));
  });
  register_task("run_bootstrap", [](Shell& app, Args) -> Task<Outcome> {
    co_return from_error(co_await run_bootstrap(shell_event_sink(app)));
  });
}

}  // namespace airgauge
