#include <fmt/format.h>

#include "capture/capture_control.h"
#include "capture/python_runtime.h"
#include "base/text.h"

namespace airgauge {
namespace {

void emit_bootstrap_progress(EventSink& events, const char* phase, const char* message) {
  events.emit("bootstrap-progress", {{"phase", phase}, {"message", message}});
}

struct ImportOutcome {
  ExitStatus status;
  std::string stderr_text;
};

Task<ImportOutcome> await_import(std::shared_ptr<Child> child, UniqueFd err) {
  PipeLineReader reader(std::move(err));
  ImportOutcome out;
  out.stderr_text = co_await reader.read_to_end();
  out.status = co_await child->wait();
  co_return out;
}

// What was tried, above the error: the page shows the last line as the message and the whole text as
// its details.
std::string launch_failure(const PythonRuntime& rt, const std::string& error) {
  std::string text = fmt::format("Interpreter: {}\n", utf8_lossy(rt.python.string()));
  text += rt.searched.empty() ? std::string("Named by AIRGAUGE_PYTHON\n")
                              : fmt::format("Searched: {}\n", utf8_lossy(rt.searched.string()));
  return fmt::format("{}\nFailed to launch bundled Python: {}", text, error);
}

}  // namespace

Task<std::optional<std::string>> run_bootstrap(std::shared_ptr<EventSink> events, std::chrono::milliseconds limit) {
  emit_bootstrap_progress(*events, "checking", "Verifying bundled runtime...");
  auto runtime = resolve_python_runtime();
  if (auto* e = std::get_if<std::string>(&runtime)) co_return *e;
  const PythonRuntime& rt = std::get<PythonRuntime>(runtime);

  SpawnOptions options;
  options.program = rt.python;
  options.args = {"-c", "import airgauge"};
  options.env = {{"PYTHONPATH", rt.site_packages.string()}, {"PYTHONUNBUFFERED", "1"}, {"PYTHONUTF8", "1"}};
  options.in = Stdio::Inherit;
  options.out = Stdio::Inherit;
  options.err = Stdio::Pipe;
  auto spawned = spawn(options);
  if (auto* e = std::get_if<std::string>(&spawned)) co_return launch_failure(rt, *e);
  auto child = std::get<std::shared_ptr<Child>>(spawned);

  auto outcome = co_await with_deadline(await_import(child, child->take_stderr()), limit);
  if (!outcome) {
    // The wait was cancelled at the limit; the interpreter ends by force and is reaped here.
    child->kill_group();
    (void)co_await child->wait();
    co_return "Bundled Python took too long to respond (>15s). Try restarting the app, or reinstall if the problem "
              "persists.";
  }
  if (!outcome->status.success())
    co_return "Bundled Python runtime is broken — please reinstall the app.\n\n" + utf8_lossy(outcome->stderr_text);
  emit_bootstrap_progress(*events, "ready", "Ready");
  co_return std::nullopt;
}

}  // namespace airgauge
