#pragma once
// Helpers for the capture tests: an event recorder, the scripted fake capture tool and process checks.
#include <dirent.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "build_config.h"
#include "capture/capture_control.h"
#include "platform/runtime.h"
#include "store/consent.h"
#include "test_env.h"

namespace airgauge::testing {

using json = nlohmann::json;

inline const bool kCapturePauseHookRestored =
    (ProcessState::restore_after_each_test([] { set_capture_pause_hook(nullptr); }), true);

// The capture tool's first line, at its plainest.
inline const json kInfo = json::parse(R"({"event":"info"})");
using namespace std::chrono_literals;

struct Event {
  std::string channel;
  json payload;
  std::chrono::steady_clock::time_point at;
};

class RecordingSink : public EventSink {
 public:
  void emit(const std::string& channel, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard l(mutex_);
      events_.push_back({channel, payload, std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard l(mutex_);
    return events_;
  }
  std::vector<Event> of(const std::string& channel) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.channel == channel) out.push_back(e);
    return out;
  }
  // Waits until a "capture-ended" has been emitted; false on time-out.
  bool wait_ended(std::chrono::milliseconds limit = 20s) { return wait_for([this] { return count("capture-ended") > 0; }, limit); }
  // True when no "capture-ended" comes within `limit`, which is never stretched.
  bool no_end_within(std::chrono::milliseconds limit) { return !wait_unstretched([this] { return count("capture-ended") > 0; }, limit); }
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    return wait_unstretched(pred, patience(limit));
  }
  bool wait_unstretched(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, limit, [&] {
      l.unlock();
      bool ok = pred();
      l.lock();
      return ok;
    });
  }
  size_t count(const std::string& channel) const {
    std::lock_guard l(mutex_);
    return count_locked(channel);
  }
  // Every probe row of every batch, in order.
  std::vector<json> probe_rows() const {
    std::vector<json> rows;
    for (auto& e : of("probe-batch"))
      for (auto& r : e.payload) rows.push_back(r);
    return rows;
  }

 private:
  size_t count_locked(const std::string& channel) const {
    size_t n = 0;
    for (auto& e : events_)
      if (e.channel == channel) ++n;
    return n;
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

template <class T>
T run(Task<T> task) {
  return Runtime::get().block_on(std::move(task));
}

inline std::string system_python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Polls a condition every 20 ms.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + patience(limit);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Processes of a process group that are alive (zombies do not count).
inline std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string stat = slurp(std::filesystem::path("/proc") / e->d_name / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid, group;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

inline bool process_alive(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The descendants a tree tool (tests/fake_tool/tree.py) reports once they all run, in the file it names.
struct TreePids {
  pid_t child = 0, grandchild = 0, setsid_grandchild = 0;
  std::vector<pid_t> all() const { return {child, grandchild, setsid_grandchild}; }
};
inline std::optional<TreePids> read_tree(const std::filesystem::path& file, std::chrono::milliseconds limit = 10s) {
  if (!eventually([&] { return std::filesystem::exists(file); }, limit)) return std::nullopt;
  json j = json::parse(slurp(file));
  return TreePids{j["child"].get<pid_t>(), j["grandchild"].get<pid_t>(), j["setsid_grandchild"].get<pid_t>()};
}
inline std::filesystem::path tree_tool() { return std::filesystem::path(build::kSourceDir) / "tests" / "fake_tool" / "tree.py"; }

// None of the processes is alive within the limit; the live ones are named otherwise.
inline ::testing::AssertionResult none_alive_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  auto live = [&] {
    std::string names;
    for (pid_t p : pids)
      if (process_alive(p)) names += " " + std::to_string(p);
    return names;
  };
  if (eventually([&] { return live().empty(); }, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "still alive:" << live();
}

// Kills, at the end of a test, what is left of tree tools' processes when the test failed (only
// processes that still run one of the tree's programs, so that a reused pid is never hit).
struct TreeLeftovers {
  std::vector<pid_t> pids;
  ~TreeLeftovers() {
    for (pid_t p : pids) {
      const std::string cmd = slurp("/proc/" + std::to_string(p) + "/cmdline");
      if (process_alive(p) && (cmd.find("tree.py") != std::string::npos || cmd.find("sleep(3600)") != std::string::npos))
        ::kill(p, SIGKILL);
    }
  }
};

// One step of a fake tool's script, and a script of steps.
inline json step(const char* op, json value = true) {
  json s = json::object();
  s[op] = std::move(value);
  return s;
}
inline json out_line(const json& value) { return step("out", value.dump()); }
inline json script(std::initializer_list<json> steps, bool read_stdin = true) {
  json list = json::array();
  for (const auto& s : steps) list.push_back(s);
  json doc = json::object();
  doc["read_stdin"] = read_stdin;
  doc["steps"] = std::move(list);
  return doc;
}

// The scripted fake capture tool in a folder of its own, reached through the runtime overrides.
class FakeTool {
 public:
  explicit FakeTool(const json& script)
      : python_("AIRGAUGE_PYTHON", system_python()),
        site_("AIRGAUGE_SITE_PACKAGES", (std::filesystem::path(build::kSourceDir) / "tests" / "fake_tool").string()),
        folder_env_("FAKE_TOOL_DIR", dir_.path().string()),
        captures_("AIRGAUGE_CAPTURES_DIR", (dir_.path() / "captures").string()),
        no_bytecode_("PYTHONDONTWRITEBYTECODE", "1") {
    std::filesystem::create_directories(dir_.path() / "captures");
    spit(dir_.path() / "script.json", script.dump());
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  bool started() const { return std::filesystem::exists(dir_.path() / "pid"); }
  pid_t pid() const {
    eventually([this] { return started(); });
    return static_cast<pid_t>(std::stol(slurp(dir_.path() / "pid")));
  }
  json argv() const { return json::parse(slurp(dir_.path() / "argv.json")); }
  json env() const { return json::parse(slurp(dir_.path() / "env.json")); }
  std::string stdin_bytes() const { return slurp(dir_.path() / "stdin.bin"); }
  std::optional<pid_t> grandchild() const {
    auto p = dir_.path() / "grandchild_pid";
    if (!std::filesystem::exists(p)) return std::nullopt;
    return static_cast<pid_t>(std::stol(slurp(p)));
  }

 private:
  TempDir dir_;
  ScopedEnv python_, site_, folder_env_, captures_, no_bytecode_;
};

// A capture host for tests: events recorded, no test browser, no metered answer, a connectivity
// check of the test's own and short timers unless a test asks for the real ones.
struct TestHost {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  CaptureHost host;
  explicit TestHost(CaptureTimings timings = fast_timings()) {
    host.events = sink;
    host.check_connectivity = []() -> Task<ConnectivityResult> {
      co_return ConnectivityResult{std::string("192.0.2.1"), true, false, false};
    };
    host.metered = [] { return MeteredState::Unknown; };
    host.timings = timings;
  }
  static CaptureTimings fast_timings() {
    CaptureTimings t;
    t.watchdog = 3s;
    t.grace = 1500ms;
    t.probe_interval = 100ms;
    t.connectivity_limit = 1s;
    t.endmeta_pause = 100ms;
    t.write_deadline = 500ms;
    return t;
  }
};

}  // namespace airgauge::testing
