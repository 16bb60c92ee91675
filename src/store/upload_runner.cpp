#include "store/upload_runner.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "platform/commands.h"
#include "store/capture_link.h"
#include "store/captures_dir.h"
#include "store/child_lines.h"
#include "store/consent.h"
#include "store/marker_runner.h"
#include "store/runner_state.h"

namespace airgauge {
namespace {


void sweep_log(const std::string& message) {
  stderr_line("[upload_runner] ", message);
  log_info("UploadRunner", message);
}

// Releases the sweep flag on every way out of a start that claimed it and did not hand it over.
struct SweepClaim {
  std::shared_ptr<UploadRunnerState> runner;
  bool held = true;
  ~SweepClaim() {
    if (held) runner->running.store(false);
  }
};

// One per sweep, owned by the waiter: its end clears `running` and tells the page, also when the
// waiter unwinds.
struct UploadRunnerGuard {
  std::function<void(const PageJson&)> emit;
  std::optional<int32_t> exit_code;
  std::shared_ptr<UploadRunnerState> runner;
  bool ok = false;
  ~UploadRunnerGuard() {
    runner->running.store(false);
    if (runner->quitting.load()) return;
    try {
      emit(PageJson{{"event", "upload_runner_done"}, {"ok", ok}, {"exit_code", exit_code ? PageJson(*exit_code) : PageJson(nullptr)}});
    } catch (...) {
    }
  }
};

Task<void> wait_upload_sweep(std::shared_ptr<Child> child, std::shared_ptr<LineReaderTask> stdout_reader,
                             std::unique_ptr<UploadRunnerGuard> guard, std::chrono::milliseconds drain_limit) {
  std::string message;
  try {
    const ExitStatus status = co_await child->wait();
    guard->exit_code = signed_exit_code(status);
    guard->ok = *guard->exit_code == 0;
    message = fmt::format("sweep complete (exit: {})", *guard->exit_code);
  } catch (const std::exception& e) {
    message = fmt::format("sweep wait failed: {}", e.what());
  }
  if (!co_await stdout_reader->wait_done(drain_limit)) {
    stdout_reader->abort();
    log_info("UploadRunner", "stdout drain timed out after exit; reader aborted");
  }
  sweep_log(message);
  guard.reset();
}

}  // namespace

Task<std::optional<std::string>> start_upload_sweep(SweepContext ctx) {
  const bool consent = read_upload_consent().auto_upload;
  const bool capturing = ctx.capture_running && ctx.capture_running();
  if (!consent && !capturing)
    request_marker_drain(ctx.markers, MarkerDrainRequest{"sweep-while-off", read_upload_consent().auto_upload});

  const char* skip = nullptr;
  bool expected = false;
  if (!consent) skip = "auto-upload disabled";
  else if (capturing) skip = "capture in progress";
  // The test of the flag and its claim are one step, so two requests can never both start a child.
  else if (!ctx.runner->running.compare_exchange_strong(expected, true)) skip = "runner already active";
  if (skip) {
    stderr_line("[upload_runner] ", fmt::format("sweep skipped: {}", skip));
    log_info("UploadRunner", fmt::format("sweep skipped: {}", skip));
    co_return std::nullopt;
  }
  SweepClaim claim{ctx.runner};

  auto runtime = resolve_tool_runtime();
  if (auto* e = std::get_if<std::string>(&runtime)) co_return *e;
  auto folder = captures_dir();
  if (auto* e = std::get_if<std::string>(&folder)) co_return *e;
  const std::string dir = utf8_lossy(std::get<std::filesystem::path>(folder).string());

  sweep_log(fmt::format("sweep starting (dir={})", dir));
  auto spawned = spawn(manage_tool_options(std::get<ToolRuntime>(runtime),
                                           {"-m", "airgauge.manage", "upload", "--json", "--dir", dir}, true));
  if (auto* e = std::get_if<std::string>(&spawned)) co_return fmt::format("Failed to spawn upload runner: {}", *e);
  std::shared_ptr<Child> child = std::get<std::shared_ptr<Child>>(spawned);
  UniqueFd out = child->take_stdout();
  if (!out) co_return "Failed to capture stdout";
  UniqueFd err = child->take_stderr();
  if (!err) co_return "Failed to capture stderr";

  auto runner = ctx.runner;
  auto emit = ctx.emit;
  auto stdout_reader = LineReaderTask::start(std::move(out), [runner, emit](const std::string& line) {
    PageJson value = json_nesting_within(line, kMaxJsonDepth) ? PageJson::parse(line, nullptr, false)
                                                          : PageJson(PageJson::value_t::discarded);
    if (value.is_discarded()) {
      if (!trim_ws(line).empty()) log_warn_queued("UploadStdout", line);
      return;
    }
    if (runner->quitting.load()) return;
    try {
      emit(value);
    } catch (...) {
    }
  });
  (void)LineReaderTask::start(std::move(err), [](const std::string& line) {
    stderr_line("[upload_runner] ", line);
    log_debug_queued("UploadStderr", line);
  });
  auto guard = std::make_unique<UploadRunnerGuard>();
  guard->emit = ctx.emit;
  guard->runner = ctx.runner;
  claim.held = false;
  Runtime::get().spawn(wait_upload_sweep(child, stdout_reader, std::move(guard), ctx.drain_limit));
  co_return std::nullopt;
}

void register_upload_commands() {
  for (const char* name : {"retry_upload", "check_pending_uploads"}) {
    register_task(name, [](Shell& app, Args) -> Task<Outcome> {
      SweepContext ctx{[app = &app](const PageJson& payload) { app->emit("upload-event", payload); },
                       capture_link().capture_running, app.state<UploadRunnerState>(),
                       app.state<MarkerRunnerState>()};
      auto error = co_await start_upload_sweep(std::move(ctx));
      if (error) co_return Outcome::err(*error);
      co_return Outcome::ok();
    });
  }
}

}  // namespace airgauge
