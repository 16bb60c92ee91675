// Relay benchmark: the scripted fake capture tool feeds the host's capture relay, which relays to a
// counting event sink in place of the window's event queue. Prints medians of several runs:
//   - lines per second relayed (the tool writes 200,000 lines as fast as the pipe takes them),
//   - host CPU time per 10,000 lines,
//   - how late a probe batch reaches the queue after its first row was written (at a steady rate).
// Usage: relay_bench [runs]   (AIRGAUGE_SOURCE_DIR overrides the source folder of the fake tool)
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "build_config.h"
#include "capture/capture_control.h"
#include "store/consent.h"

using namespace airgauge;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class CountingSink : public EventSink {
 public:
  void emit(const std::string& channel, const nlohmann::ordered_json& payload) override {
    const int64_t now = mono_ns();
    std::lock_guard l(m_);
    if (first_ns_ == 0) first_ns_ = now;
    last_ns_ = now;
    if (channel == "probe-batch") {
      lines_ += payload.size();
      int64_t first_row = INT64_MAX;
      for (const auto& row : payload)
        if (row.contains("mono_ns")) first_row = std::min(first_row, row["mono_ns"].get<int64_t>());
      if (first_row != INT64_MAX) batch_lag_ms_.push_back((now - first_row) / 1e6);
    } else if (channel == "capture-event") {
      if (payload.is_object() && payload.value("event", "") == "status") ++lines_;
    } else if (channel == "capture-ended") {
      ended_ = true;
      cv_.notify_all();
    }
  }
  // Probe batches arrive as text: counted and stamped without parsing them whole, as the window's
  // queue takes them.
  void emit_text(const std::string& channel, std::string text) override {
    if (channel != "probe-batch") return emit(channel, json::parse(text));
    const int64_t now = mono_ns();
    size_t rows = 0;
    int64_t first_row = INT64_MAX;
    const std::string key = "\"mono_ns\":";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size())) {
      if (rows++ == 0) first_row = std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
    }
    std::lock_guard l(m_);
    if (first_ns_ == 0) first_ns_ = now;
    last_ns_ = now;
    lines_ += rows;
    if (first_row != INT64_MAX) batch_lag_ms_.push_back((now - first_row) / 1e6);
  }
  void wait_ended() {
    std::unique_lock l(m_);
    cv_.wait_for(l, 120s, [&] { return ended_; });
  }
  size_t lines() {
    std::lock_guard l(m_);
    return lines_;
  }
  double seconds() {
    std::lock_guard l(m_);
    return (last_ns_ - first_ns_) / 1e9;
  }
  std::vector<double> lags() {
    std::lock_guard l(m_);
    return batch_lag_ms_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;
  size_t lines_ = 0;
  int64_t first_ns_ = 0, last_ns_ = 0;
  std::vector<double> batch_lag_ms_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

struct Run {
  size_t lines;
  double seconds, cpu;
  std::vector<double> lags;
};

Run one_run(const fs::path& dir, const json& steps) {
  std::ofstream(dir / "script.json") << json{{"steps", steps}}.dump();
  auto sink = std::make_shared<CountingSink>();
  CaptureHost host;
  host.events = sink;
  host.check_connectivity = []() -> Task<ConnectivityResult> { co_return ConnectivityResult{}; };
  host.metered = [] { return MeteredState::Unknown; };
  auto state = new_capture_state();
  const double cpu0 = cpu_seconds();
  auto error = Runtime::get().block_on(launch_capture(state, CaptureConfig{}, host));
  if (error) {
    std::fprintf(stderr, "start failed: %s\n", error->c_str());
    std::exit(1);
  }
  sink->wait_ended();
  return Run{sink->lines(), sink->seconds(), cpu_seconds() - cpu0, sink->lags()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* src = std::getenv("AIRGAUGE_SOURCE_DIR");
  const fs::path source = src ? src : build::kSourceDir;
  char tmpl[] = "/tmp/airgauge-relay-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "captures");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("AIRGAUGE_PYTHON", fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", 1);
  ::setenv("AIRGAUGE_SITE_PACKAGES", (source / "tests" / "fake_tool").c_str(), 1);
  ::setenv("FAKE_TOOL_DIR", dir.c_str(), 1);
  ::setenv("AIRGAUGE_CAPTURES_DIR", (dir / "captures").c_str(), 1);
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  std::freopen("/dev/null", "w", stderr);  // the tool's echoed standard error is not part of the figures

  constexpr size_t kBlast = 200'000;
  std::vector<double> rate, cpu_per_10k, lag_p50, lag_p99, lag_max;
  for (int i = 0; i < runs; ++i) {
    // Throughput: the host is the bottleneck, the tool has everything ready before its first line.
    Run t = one_run(dir, json::array({{{"out", R"({"event":"info"})"}}, {{"blast", kBlast}}}));
    rate.push_back(t.lines / t.seconds);
    cpu_per_10k.push_back(t.cpu / (t.lines / 10'000.0) * 1000.0);
    // Lateness: a steady 20,000 lines per second for 3 s, each row stamped when written.
    Run p = one_run(dir, json::array({{{"out", R"({"event":"info"})"}}, {{"paced", {{"rate", 20'000}, {"seconds", 3}}}}}));
    lag_p50.push_back(percentile(p.lags, 0.5));
    lag_p99.push_back(percentile(p.lags, 0.99));
    lag_max.push_back(p.lags.empty() ? 0 : *std::max_element(p.lags.begin(), p.lags.end()));
  }
  std::printf("relay benchmark, median of %d runs\n", runs);
  std::printf("  lines relayed per second (%zu lines, 1 in 10 a capture-event): %.0f\n", kBlast, median(rate));
  std::printf("  host CPU time per 10,000 lines: %.1f ms\n", median(cpu_per_10k));
  std::printf("  probe batch lateness after its first row at 20,000 lines/s: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
              median(lag_p50), median(lag_p99), median(lag_max));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
