#include "store/child_lines.h"

#include <cstdio>

#include <mutex>

#include "base/text.h"

namespace airgauge {

namespace {

std::mutex g_resolver_mutex;
ToolRuntimeResolver g_resolver;

}  // namespace

void set_tool_runtime_resolver(ToolRuntimeResolver resolver) {
  std::lock_guard l(g_resolver_mutex);
  g_resolver = std::move(resolver);
}

std::variant<ToolRuntime, std::string> resolve_tool_runtime() {
  ToolRuntimeResolver resolver;
  {
    std::lock_guard l(g_resolver_mutex);
    resolver = g_resolver;
  }
  if (!resolver) return std::string("The private Python runtime is not available");
  return resolver();
}

SpawnOptions manage_tool_options(const ToolRuntime& runtime, std::vector<std::string> args, bool install_channel) {
  SpawnOptions options;
  options.program = runtime.python;
  options.args = std::move(args);
  options.env = runtime.env;
  if (install_channel) options.env.emplace_back("AG_INSTALL_CHANNEL", "direct");
  options.env_remove = runtime.env_remove;
  options.in = Stdio::Null;
  options.out = options.err = Stdio::Pipe;
  options.outlive_host = true;
  return options;
}

int32_t signed_exit_code(const ExitStatus& status) {
  if (status.signal != 0) return -status.signal;
  return status.code;
}

LineReaderTask::LineReaderTask() : strand_(asio::make_strand(Runtime::get().io())) {}

std::shared_ptr<LineReaderTask> LineReaderTask::start(UniqueFd fd, std::function<void(const std::string&)> on_line) {
  std::shared_ptr<LineReaderTask> self(new LineReaderTask());
  // The task holds its own record: the cancellation slot lives in it until the reader has ended.
  auto body = [](std::shared_ptr<LineReaderTask> self, UniqueFd fd,
                 std::function<void(const std::string&)> on_line) -> Task<void> {
    struct SetOnExit {
      std::shared_ptr<Latch> latch;
      ~SetOnExit() { latch->set(); }
    } set_done{self->done_};
    try {
      PipeLineReader reader(std::move(fd));
      while (auto line = co_await reader.next_line()) {
        if (!is_valid_utf8(*line)) break;
        on_line(*line);
      }
    } catch (...) {
      // Cancelled, or a callback that threw: the reader ends either way and its pipe closes with it.
    }
  };
  asio::co_spawn(self->strand_, body(self, std::move(fd), std::move(on_line)),
                 asio::bind_cancellation_slot(self->signal_.slot(), [](std::exception_ptr) {}));
  return self;
}

Task<bool> LineReaderTask::wait_done(std::chrono::steady_clock::duration limit) {
  auto waited = co_await with_deadline(Latch::wait(done_), limit);
  co_return waited.has_value();
}

void LineReaderTask::abort() {
  // The signal belongs to the reader's strand; emit it there.
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->done_->is_set()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void stderr_line(const std::string& prefix, const std::string& line) {
  std::string text = prefix + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace airgauge
