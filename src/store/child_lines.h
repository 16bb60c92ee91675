#pragma once
// What the management-tool runners share: their child's command, the signed exit code and a line
// reader task that can be stopped from outside.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/async_sync.h"
#include "platform/process.h"
#include "platform/runtime.h"

namespace airgauge {

// The interpreter that runs the management tool and the environment its children get. The runtime
// is found by the capture layer above the store, so the shell installs the resolver at start-up.
struct ToolRuntime {
  std::filesystem::path python;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
};
using ToolRuntimeResolver = std::function<std::variant<ToolRuntime, std::string>()>;
void set_tool_runtime_resolver(ToolRuntimeResolver resolver);
// The runtime, resolved afresh; the resolver's error text, or one saying that none is installed.
std::variant<ToolRuntime, std::string> resolve_tool_runtime();

// The management tool's child: stdin the null device, stdout and stderr pipes, no job slot, not
// ended with the host.
SpawnOptions manage_tool_options(const ToolRuntime& runtime, std::vector<std::string> args, bool install_channel);

// The exit status as one signed number: the code, or minus the signal of a process that was killed.
int32_t signed_exit_code(const ExitStatus& status);

// Reads lines from a pipe in a task of its own, calling on_line for each valid UTF-8 line (a line that
// is not UTF-8 ends the reader). The pipe is closed when the reader ends, so the child never blocks
// on a full pipe after it.
class LineReaderTask : public std::enable_shared_from_this<LineReaderTask> {
 public:
  static std::shared_ptr<LineReaderTask> start(UniqueFd fd, std::function<void(const std::string&)> on_line);
  // Waits until the reader has ended, at most `limit`; false when it still runs.
  Task<bool> wait_done(std::chrono::steady_clock::duration limit);
  // Stops a reader that waits for a line; it then ends and closes the pipe.
  void abort();

 private:
  LineReaderTask();
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::shared_ptr<Latch> done_ = std::make_shared<Latch>();
};

// Copies a line to the host's standard error with a prefix.
void stderr_line(const std::string& prefix, const std::string& line);

}  // namespace airgauge
