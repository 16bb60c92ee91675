#include "shell/app.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "browser/browser_state.h"
#include "build_config.h"
#include "capture/capture_control.h"
#include "capture/capture_state.h"
#include "context/app_context.h"
#include "base/clock.h"
#include "diagnostics/sentinel.h"
#include "shell/dispatcher.h"
#include "base/folders.h"
#include "base/log.h"
#include "shell/quit.h"
#include "shell/subsystems.h"
#include "store/runner_state.h"

namespace airgauge {
namespace {

// Builds the context on a thread of its own with an 8 MiB stack.
AppContext build_context_on_thread(const AssetTable& assets) {
  struct Job {
    const AssetTable* assets;
    std::optional<AppContext> result;
  } job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    pthread_setname_np(pthread_self(), "app-context");
    try {
      j->result = build_app_context(*j->assets);
    } catch (...) {
      report_current_exception();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) panic("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fputs("the generated application context panicked during its creation\n", stderr);
    ::_exit(101);
  }
  return std::move(*job.result);
}

}  // namespace

std::string sentinel_text() {
  const std::string started = rfc3339_utc(SystemClock::now());
  const int64_t uptime_s = static_cast<int64_t>(uptime_ms() / 1000);
  const int64_t now_s = unix_seconds_now();
  return fmt::format("started: {}\nboot_epoch: {}\npid: {}", started, now_s - uptime_s, ::getpid());
}

void register_shell_commands() {
  register_immediate("get_app_version", [](Shell&, const Args&) { return Outcome::ok(kAppVersion); });
  register_immediate("open_capability_docs", [](Shell& app, const Args&) {
    if (auto err = app.open_url(std::string(build::kSiteUrl) + "/docs/capability.html"))
      return Outcome::err(fmt::format("Failed to open docs: {}", *err));
    return Outcome::ok();
  });
  register_immediate("confirm_quit", [](Shell& app, const Args&) {
    confirm_quit(app, *app.state<QuitConfirmed>());
    return Outcome::ok();
  });
}

void setup_app(Shell& app) { setup_subsystems(app); }

void run() {
  log_info("App", fmt::format("Airgauge {} starting", kAppVersion));

  PanicHook previous = take_panic_hook();
  set_panic_hook([previous](const PanicInfo& info) {
    log_error("Panic", fmt::format("{} at {}", info.message, info.location()));
    if (previous) previous(info);
  });

  try {
    const auto sentinel = sentinel_path();
    if (!check_previous_session(sentinel)) {
      create_private_dirs(sentinel_path().parent_path());
      write_private_file(sentinel_path(), sentinel_text());
    }

    start_runtime_check();
    auto confirmed = std::make_shared<QuitConfirmed>();
    const AssetTable& assets = AssetTable::embedded();
    AppContext context = build_context_on_thread(assets);

    ShellConfig config;
    config.window = context.window;
    config.url_scope = context.url_scope;
    config.serve_asset = [&assets](std::string_view path) { return assets.serve(path); };
    config.storage_dir = home_dir() / ".airgauge" / "webview";
    static Shell shell(std::move(config));

    shell.states().manage(new_capture_state());
    shell.states().manage(new_upload_runner_state());
    shell.states().manage(std::make_shared<MarkerRunnerState>());
    shell.states().manage(std::make_shared<BrowserState>());
    shell.states().manage(confirmed);

    register_shell_commands();
    register_subsystem_commands();
    shell.on_setup(setup_app);
    shell.on_window_event([confirmed](Shell& app, const std::string& label, WindowEvent& ev) {
      on_close_requested(app, confirmed, label, ev);
    });
    shell.on_command(ipc_command_dispatcher);
    shell.run(on_run_event);
  } catch (...) {
    abort_main_thread_panic();
  }
}

}  // namespace airgauge
