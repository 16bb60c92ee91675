#include <fmt/format.h>

#include <mutex>

#include "base/text.h"
#include "capture/capture_control.h"
#include "capture/python_runtime.h"
#include "platform/async_sync.h"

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

// The interpreter importing the analysis package, or the answer when it could not be started.
using ImportStart = std::variant<std::shared_ptr<Child>, std::string>;

ImportStart start_import() {
  auto runtime = resolve_python_runtime();
  if (auto* e = std::get_if<std::string>(&runtime)) return *e;
  const PythonRuntime& rt = std::get<PythonRuntime>(runtime);

  // The inherited environment and these three only: no PATH of the runtime's children.
  SpawnOptions options;
  options.program = rt.python;
  options.args = {"-c", "import airgauge"};
  options.env = {{"PYTHONPATH", rt.site_packages.string()}, {"PYTHONUNBUFFERED", "1"}, {"PYTHONUTF8", "1"}};
  options.in = Stdio::Inherit;
  options.out = Stdio::Inherit;
  options.err = Stdio::Pipe;
  auto spawned = spawn(options);
  if (auto* e = std::get_if<std::string>(&spawned)) return launch_failure(rt, *e);
  return std::get<std::shared_ptr<Child>>(spawned);
}

// A check begun at program start, read to its end by a task of its own.
struct EarlyImport {
  ImportStart start;
  std::shared_ptr<Latch> done = std::make_shared<Latch>();
  ImportOutcome outcome;  // written before done is set
};

std::mutex early_mutex;
std::shared_ptr<EarlyImport> early_import;

Task<void> collect_early_import(std::shared_ptr<EarlyImport> early, std::shared_ptr<Child> child, UniqueFd err) {
  early->outcome = co_await await_import(std::move(child), std::move(err));
  early->done->set();
}

Task<ImportOutcome> early_outcome(std::shared_ptr<EarlyImport> early) {
  std::shared_ptr<Latch> done = early->done;
  const bool set = co_await Latch::wait(done);
  if (!set) throw boost::system::system_error(asio::error::operation_aborted);
  co_return early->outcome;
}

}  // namespace

void start_runtime_check() {
  auto early = std::make_shared<EarlyImport>();
  early->start = start_import();
  if (auto* child = std::get_if<std::shared_ptr<Child>>(&early->start))
    Runtime::get().spawn(collect_early_import(early, *child, (*child)->take_stderr()));
  std::lock_guard l(early_mutex);
  early_import = std::move(early);
}

bool runtime_check_ended() {
  std::lock_guard l(early_mutex);
  return early_import && early_import->done->is_set();
}

Task<std::optional<std::string>> run_bootstrap(std::shared_ptr<EventSink> events, std::chrono::milliseconds limit) {
  emit_bootstrap_progress(*events, "checking", "Verifying bundled runtime...");
  // The first run answers from the check begun at program start; a retry starts a new one.
  std::shared_ptr<EarlyImport> early;
  {
    std::lock_guard l(early_mutex);
    early = std::exchange(early_import, nullptr);
  }
  ImportStart start = early ? early->start : start_import();
  if (auto* e = std::get_if<std::string>(&start)) co_return *e;
  auto child = std::get<std::shared_ptr<Child>>(start);

  // The limit counts from here, whenever the child was started. (No co_await inside ?: : GCC 12
  // destroys its result twice.)
  std::optional<ImportOutcome> outcome;
  // A check already done answers at once: both progress events then reach the page in one delivery.
  if (early && early->done->is_set()) outcome = early->outcome;
  else if (early) outcome = co_await with_deadline(early_outcome(early), limit);
  else outcome = co_await with_deadline(await_import(child, child->take_stderr()), limit);
  if (!outcome) {
    // The wait was cancelled at the limit; the interpreter ends by force and is reaped here.
    (void)co_await child->end();
    co_return "Bundled Python took too long to respond (>15s). Try restarting the app, or reinstall if the problem "
              "persists.";
  }
  if (!outcome->status.success())
    co_return "Bundled Python runtime is broken — please reinstall the app.\n\n" + utf8_lossy(outcome->stderr_text);
  emit_bootstrap_progress(*events, "ready", "Ready");
  co_return std::nullopt;
}

}  // namespace airgauge
