#include <atomic>
#include <ctime>
#include <functional>
#include <fmt/format.h>

#include "browser/browser_state.h"
#include "context/app_context.h"
#include "capture/capture_control.h"
#include "capture/capture_relay.h"
#include "capture/python_runtime.h"
#include "platform/job_slots.h"
#include "platform/shell.h"
#include "base/text.h"
#include "store/capture_files.h"
#include "store/captures_dir.h"
#include "store/consent.h"

namespace airgauge {
namespace {

class ShellSink : public EventSink {
 public:
  explicit ShellSink(Shell& app) : app_(&app) {}
  void emit(const std::string& channel, const nlohmann::ordered_json& payload) override {
    send(channel, [&](std::function<void()> done) { app_->emit(channel, payload, std::move(done)); });
  }
  void emit_text(const std::string& channel, std::string json_text) override {
    send(channel, [&](std::function<void()> done) { app_->emit_text(channel, std::move(json_text), std::move(done)); });
  }
  EventBacklog backlog() const override { return {counts_->events.load(), counts_->probe_batches.load()}; }

 private:
  struct Counts {
    std::atomic<size_t> events{0};
    std::atomic<size_t> probe_batches{0};
  };

  template <class Emit>
  void send(const std::string& channel, Emit emit) {
    const bool batch = channel == "probe-batch";
    counts_->events.fetch_add(1);
    if (batch) counts_->probe_batches.fetch_add(1);
    auto done = [counts = counts_, batch] {
      counts->events.fetch_sub(1);
      if (batch) counts->probe_batches.fetch_sub(1);
    };
    try {
      emit(done);
    } catch (...) {
      // An event that cannot be sent is dropped; the capture goes on.
      done();
    }
  }

  Shell* app_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// Gives up the claim of a start unless the start handed over to `running`.
struct StartClaim {
  CaptureState* state;
  bool held = true;
  ~StartClaim() {
    if (held) state->starting.store(false);
  }
};

}  // namespace

std::shared_ptr<EventSink> shell_event_sink(Shell& app) { return std::make_shared<ShellSink>(app); }

CaptureHost program_capture_host(Shell& app) {
  CaptureHost host;
  host.events = shell_event_sink(app);
  host.browser = app.state<BrowserState>();
  host.check_connectivity = [] { return check_connectivity(); };
  return host;
}

std::vector<std::string> metered_args(MeteredState state) {
  if (state == MeteredState::Metered) return {"--metered", "yes"};
  return {};
}

std::string capture_file_name(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return fmt::format("wifi_capture_{}.csv", buf);
}

std::string free_capture_file_name(const std::filesystem::path& folder, std::chrono::system_clock::time_point when) {
  constexpr int kSecondsTried = 3600;
  std::string name = capture_file_name(when);
  for (int i = 0; i < kSecondsTried; ++i) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder / name, ec)) &&
        !std::filesystem::exists(std::filesystem::symlink_status(folder / throughput_raw_name(name), ec)))
      return name;
    when += std::chrono::seconds(1);
    name = capture_file_name(when);
  }
  return name;
}

std::vector<std::string> capture_tool_args(const CaptureConfig& c, const std::string& capture_file, bool auto_upload,
                                           MeteredState metered) {
  std::vector<std::string> args = {"-m", "airgauge.cli", "--json", "-o", capture_file};
  auto add = [&args](const char* flag, const std::string& value) {
    args.emplace_back(flag);
    args.push_back(value);
  };
  if (c.location && !c.location->empty()) add("--location", *c.location);
  if (c.network && !c.network->empty()) add("--network", *c.network);
  if (c.duration && !c.duration->empty()) add("--duration", *c.duration);
  if (c.privacy && *c.privacy != "include") add("--privacy", *c.privacy);
  if (c.profile && *c.profile != "active") add("--profile", *c.profile);
  if (c.schedule && !c.schedule->empty() && *c.schedule != "default") add("--schedule", *c.schedule);
  add("--client", fmt::format("windows/{}", kAppVersion));
  add("--auto-upload", auto_upload ? "on" : "off");
  for (auto& a : metered_args(metered)) args.push_back(std::move(a));
  return args;
}

Task<std::optional<std::string>> launch_capture(std::shared_ptr<CaptureState> state, CaptureConfig config,
                                                CaptureHost host) {
  CaptureState& st = *state;
  // The test of `running` and the claim of the start are one step: a second start that arrives while
  // this one is anywhere before `running` is set finds the claim taken.
  if (st.starting.exchange(true)) co_return "Capture already running";
  StartClaim claim{&st};
  if (st.running.load()) co_return "Capture already running";

  co_await abort_browser_fetch_for_capture(host.browser);

  auto runtime = resolve_python_runtime();
  if (auto* e = std::get_if<std::string>(&runtime)) co_return *e;
  const PythonRuntime& rt = std::get<PythonRuntime>(runtime);
  auto folder = captures_dir();
  if (auto* e = std::get_if<std::string>(&folder)) co_return *e;
  const std::filesystem::path& dir = std::get<std::filesystem::path>(folder);
  const std::string capture_file =
      utf8_lossy((dir / free_capture_file_name(dir, std::chrono::system_clock::now())).string());

  const bool auto_upload = read_upload_consent().auto_upload;
  const MeteredState metered = co_await on_blocking_pool(host.metered);

  SpawnOptions options;
  options.program = rt.python;
  options.args = capture_tool_args(config, capture_file, auto_upload, metered);
  options.env = child_environment(rt);
  options.env.emplace_back("AG_INSTALL_CHANNEL", "direct");
  options.env_remove = child_env_remove();
  options.in = options.out = options.err = Stdio::Pipe;
  options.guarded = true;  // job slot 0 ends the tool's whole tree
  auto spawned = spawn(options);
  if (auto* e = std::get_if<std::string>(&spawned)) co_return fmt::format("Failed to start: {}", *e);
  std::shared_ptr<Child> child = std::get<std::shared_ptr<Child>>(spawned);

  if (auto e = assign_to_job_object(0, child))
    host_stderr_line(fmt::format("[airgauge] Job object assignment failed (non-fatal): {}", *e));

  UniqueFd in = child->take_stdin();
  if (!in) co_return "Failed to capture stdin";
  UniqueFd out = child->take_stdout();
  if (!out) co_return "Failed to capture stdout";
  UniqueFd err = child->take_stderr();
  if (!err) co_return "Failed to capture stderr";

  const uint64_t generation = ++st.last_generation;
  auto session = std::make_shared<CaptureSession>(generation, child, std::make_unique<PipeWriter>(std::move(in)));
  st.begin(session);
  claim.held = false;
  st.starting.store(false);
  // The consent may have changed since the command line was built.
  if (const bool now = read_upload_consent().auto_upload; now != auto_upload)
    co_await send_autoupload_to_capture(st, now, host.timings);

  CaptureRun run;
  run.state = state;
  run.session = session;
  run.events = host.events;
  run.timings = host.timings;
  auto& tasks = Runtime::get();
  tasks.spawn(read_capture_stdout(run, std::move(out)));
  tasks.spawn(read_capture_stderr(run, std::move(err)));
  tasks.spawn(forward_probe_batches(run));
  tasks.spawn(capture_child_reaper(child));
  tasks.spawn(capture_startup_watchdog(run));
  co_return std::nullopt;
}

}  // namespace airgauge
