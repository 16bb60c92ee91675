// The relay of the capture tool's output to the page, the stderr tail, the end of a capture and the
// start-up watchdog, against the scripted fake tool.
#include <signal.h>

#include <algorithm>
#include <deque>

#include "capture/capture_relay.h"
#include "capture_support.h"

namespace airgauge::testing {
namespace {

const json kInfoC1 = json::parse(R"({"event":"info","capture_id":"c1"})");

class CaptureRelay : public ::testing::Test {
 protected:
  void SetUp() override { reset_upload_consent_cache(); }
  std::shared_ptr<CaptureState> state = new_capture_state();
  TestHost t;

  void start() { ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, t.host)), std::nullopt); }
  json ended() {
    EXPECT_TRUE(t.sink->wait_ended());
    auto e = t.sink->of("capture-ended");
    return e.empty() ? json() : e.back().payload;
  }
};

TEST_F(CaptureRelay, RelaysObjectsAndBatchesProbesInOrder) {
  FakeTool tool(script({out_line(kInfoC1), step("probes", 2), out_line(json::parse(R"({"event":"Probe","n":1})")),
                        out_line(json::array({1, 2})), out_line(7), step("out", "not json {"), step("out", ""),
                        step("out_hex", "7b22ff22"), step("complete"), step("err", "late warning"), step("sleep", 0.3)}));
  start();
  const json end = ended();
  EXPECT_EQ(end, json::parse(R"({"error":null,"stderr":["late warning"]})"));

  std::vector<json> events;
  for (auto& e : t.sink->of("capture-event")) events.push_back(e.payload);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], kInfoC1);
  EXPECT_EQ(events[1]["event"], "Probe");  // not a probe row: the comparison is exact
  EXPECT_EQ(events[2], json::array({1, 2}));
  EXPECT_EQ(events[3], 7);
  EXPECT_EQ(events[4]["event"], "complete");

  auto rows = t.sink->probe_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["seq"], 0);
  EXPECT_EQ(rows[1]["seq"], 1);
  // Written together they normally form one batch; a forwarder tick can fall between them on a
  // loaded machine.
  EXPECT_GE(t.sink->of("probe-batch").size(), 1u);
  EXPECT_LE(t.sink->of("probe-batch").size(), 2u);
  EXPECT_FALSE(state->running.load());
  EXPECT_EQ(run(get_stderr(*state)), std::vector<std::string>{"late warning"});
}

TEST_F(CaptureRelay, OnlyProbesThenExitGivesBatchesAndTheStderrVerdict) {
  FakeTool tool(script({step("probes", 1), step("sleep", 0.5), step("probes", 1),
                        step("err", "Traceback (most recent call last):"),
                        step("err", "ModuleNotFoundError: No module named 'numpy'"), step("exit", 1)}));
  start();
  const json end = ended();
  EXPECT_EQ(end["error"], "Missing Python module 'numpy'. Try reinstalling the app.");
  EXPECT_EQ(end["stderr"].size(), 2u);
  EXPECT_EQ(t.sink->count("capture-event"), 0u);
  EXPECT_EQ(t.sink->probe_rows().size(), 2u);
  EXPECT_GE(t.sink->of("probe-batch").size(), 2u);
  EXPECT_EQ(t.sink->events().back().channel, "capture-ended");
}

TEST_F(CaptureRelay, SilentFailureHasNoError) {
  FakeTool tool(script({step("exit", 2)}));
  start();
  EXPECT_EQ(ended(), json::parse(R"({"error":null,"stderr":[]})"));
}

TEST_F(CaptureRelay, StderrTailKeepsTheLastFiftyLinesUntilTheNextStart) {
  {
    json doc = script({});
    for (int i = 1; i <= 60; ++i) doc["steps"].push_back(step("err", "line " + std::to_string(i)));
    doc["steps"].push_back(step("exit", 1));
    FakeTool tool(doc);
    start();
    const json end = ended();
    ASSERT_EQ(end["stderr"].size(), 50u);
    EXPECT_EQ(end["stderr"][0], "line 11");
    EXPECT_EQ(end["stderr"][49], "line 60");
    EXPECT_EQ(end["error"], "Test failed: line 60");
    EXPECT_EQ(run(get_stderr(*state)).size(), 50u);
  }
  FakeTool next(script({step("sleep", 0.5)}));
  start();
  EXPECT_TRUE(run(get_stderr(*state)).empty());
  ended();
}

TEST_F(CaptureRelay, EndOfOutputEndsTheCaptureAndTheWatchdogStaysQuiet) {
  FakeTool tool(script({step("sleep", 1.0)}));
  start();
  ended();
  std::this_thread::sleep_for(t.host.timings.watchdog);  // past the watchdog's mark: still one end
  EXPECT_EQ(t.sink->count("capture-ended"), 1u);
}

TEST_F(CaptureRelay, FirstJsonLineJustBeforeTheWatchdogKeepsTheCapture) {
  const double before = std::chrono::duration<double>(t.host.timings.watchdog).count() - 1.0;
  FakeTool tool(script({step("sleep", before), out_line(kInfoC1), step("sleep", 2.0)}));
  start();
  ended();
  EXPECT_EQ(t.sink->of("capture-ended").back().payload["error"], nullptr);
  EXPECT_EQ(t.sink->count("capture-event"), 1u);
}

// Slow: the real 30 s watchdog, against a tool that writes only text and standard error.
TEST_F(CaptureRelay, WatchdogEndsAToolThatNeverSpeaksJson) {
  TestHost real{CaptureTimings{}};
  FakeTool tool(script({step("out", "starting..."), step("err", "some warning"), step("hang")}));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, real.host)), std::nullopt);
  const pid_t pid = tool.pid();
  // Measured from the start: the tool's own start-up may take a while on a loaded machine.
  EXPECT_TRUE(real.sink->no_end_within(
      std::chrono::duration_cast<std::chrono::milliseconds>(started + 29s - std::chrono::steady_clock::now())));
  ASSERT_TRUE(real.sink->wait_ended(5s));
  EXPECT_EQ(real.sink->of("capture-ended")[0].payload,
            json({{"stderr", json::array()},
                  {"error",
                   "The capture tool started but is not responding. This may indicate a Python configuration issue — "
                   "try reinstalling the app."}}));
  EXPECT_FALSE(state->running.load());
  EXPECT_TRUE(eventually([&] { return live_group_members(pid).empty(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(real.sink->count("capture-ended"), 1u);
}

// An earlier capture's watchdog and grace kill belong to it: they never end or kill a later capture.
TEST_F(CaptureRelay, EarlierCaptureTimersNeverActOnALaterOne) {
  t.host.timings.watchdog = 4s;
  t.host.timings.grace = 2s;
  const auto t0 = std::chrono::steady_clock::now();
  {
    // Never speaks: its watchdog stays armed until t0 + 4 s.
    FakeTool silent(script({step("exit", 0)}));
    start();
    ended();
  }
  ::testing::internal::CaptureStderr();
  {
    // Stopped and gone at once: its grace task stays armed for 2 s.
    FakeTool stopped(script({out_line(kInfoC1), step("wait_stop", 10)}));
    auto sink = std::make_shared<RecordingSink>();
    CaptureHost host = t.host;
    host.events = sink;
    ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, host)), std::nullopt);
    ASSERT_TRUE(sink->wait_for([&] { return sink->count("capture-event") > 0; }, 5s));
    ASSERT_EQ(run(stop_capture(state, host)), std::nullopt);
    ASSERT_TRUE(sink->wait_ended());
  }
  FakeTool later(script({out_line(kInfoC1), step("wait_stop", 30)}));
  auto sink = std::make_shared<RecordingSink>();
  CaptureHost host = t.host;
  host.events = sink;
  ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, host)), std::nullopt);
  const pid_t pid = later.pid();
  std::this_thread::sleep_until(t0 + 4500ms);
  const std::string host_stderr = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(state->running.load());
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(sink->count("capture-ended"), 0u);
  EXPECT_EQ(host_stderr.find("force killing"), std::string::npos) << host_stderr;
  EXPECT_EQ(host_stderr.find("watchdog fired"), std::string::npos) << host_stderr;
  ASSERT_EQ(run(stop_capture(state, host)), std::nullopt);
  EXPECT_TRUE(sink->wait_ended());
}

// Misbehaving tools: each ends with one "capture-ended", the flag cleared and nothing of the tool's
// process group left, and the next capture runs normally.
struct Fault {
  const char* name;
  json doc;
  enum Action { None, Stop, NoteThenStop, KillFromOutside } action = None;
  bool stop_fails = false;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class CaptureFaults : public CaptureRelay, public ::testing::WithParamInterface<Fault> {};

TEST_P(CaptureFaults, LeaveNothingBehind) {
  const Fault& f = GetParam();
  FakeTool tool(f.doc);
  start();
  const pid_t pid = tool.pid();
  if (f.action == Fault::NoteThenStop) {
    // Far more than a pipe holds: the write gives up instead of blocking the host.
    const auto t0 = std::chrono::steady_clock::now();
    run(send_note(*state, std::string(1 << 20, 'n'), t.host.timings));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  if (f.action == Fault::Stop || f.action == Fault::NoteThenStop) {
    auto error = run(stop_capture(state, t.host));
    if (f.stop_fails) {
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(error->starts_with("Failed to write STOP: ")) << *error;
    } else {
      EXPECT_EQ(error, std::nullopt);
    }
  }
  if (f.action == Fault::KillFromOutside) {
    ASSERT_TRUE(t.sink->wait_for([&] { return t.sink->count("capture-event") > 0; }, 10s)) << "the tool runs";
    ::kill(pid, SIGKILL);
  }
  ASSERT_TRUE(t.sink->wait_ended(30s));
  EXPECT_FALSE(state->running.load());
  EXPECT_TRUE(eventually([&] { return live_group_members(pid).empty(); })) << "group " << pid << " still has members";
  if (auto g = tool.grandchild()) {
    EXPECT_TRUE(eventually([&] { return !process_alive(*g); }));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.sink->count("capture-ended"), 1u);

  FakeTool next(script({out_line(kInfoC1), step("complete")}));
  auto sink = std::make_shared<RecordingSink>();
  CaptureHost host = t.host;
  host.events = sink;
  ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, host)), std::nullopt);
  ASSERT_TRUE(sink->wait_ended());
  EXPECT_EQ(sink->of("capture-ended")[0].payload["error"], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureFaults,
    ::testing::Values(
        Fault{"ExitsAtOnce", script({step("exit", 0)})},
        Fault{"PrintsGarbage", script({step("out", "{{{"), step("out_hex", "0102030405"), step("out", "]")})},
        Fault{"PrintsA10MBLine", script({step("huge", 10 * 1024 * 1024), out_line(kInfoC1)})},
        Fault{"PrintsInvalidUtf8", script({step("out_hex", "c3287b7d"), out_line(kInfoC1), step("sleep", 0.2)})},
        Fault{"FloodsStdout", script({step("flood_seconds", 1.5)})},
        Fault{"IgnoresStopAndEof", script({out_line(kInfoC1), step("hang")}), Fault::Stop},
        Fault{"StopsReadingStdin", script({out_line(kInfoC1), step("hang")}, false), Fault::NoteThenStop, true},
        Fault{"GrandchildHoldsPipes", script({step("grandchild"), out_line(kInfoC1)})},
        Fault{"KilledFromOutside", script({out_line(kInfoC1), step("hang")}), Fault::KillFromOutside}),
    [](const auto& info) { return std::string(info.param.name); });

// After invalid UTF-8 the relay goes on (the line is dropped like any unparsable one), and a flood is
// relayed whole, every row exactly once and in order.
TEST_F(CaptureRelay, InvalidUtf8IsDroppedAndFloodsArriveWhole) {
  FakeTool tool(script({step("out_hex", "c328"), out_line(kInfoC1), step("flood_seconds", 1.0), step("complete")}));
  start();
  const json end = ended();
  EXPECT_EQ(end["error"], nullptr);
  EXPECT_EQ(t.sink->of("capture-event")[0].payload, kInfoC1);
  const auto rows = t.sink->probe_rows();
  const size_t sent = std::stoul(slurp(tool.dir() / "flood_count"));
  ASSERT_EQ(rows.size(), sent);
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i]["seq"] != i) FAIL() << "row " << i << " out of order";
}

// A page slower than the tool: it takes one event at a time on a thread of its own, at a fixed cost per
// event and per probe row. What it has not taken yet is its backlog, whose largest size it records.
class SlowPage : public EventSink {
 public:
  SlowPage(std::chrono::microseconds per_event, std::chrono::nanoseconds per_row)
      : per_event_(per_event), per_row_(per_row), thread_([this] { take_events(); }) {}
  ~SlowPage() override {
    {
      std::lock_guard l(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void emit(const std::string& channel, const nlohmann::ordered_json& payload) override {
    std::lock_guard l(mutex_);
    queue_.push_back({channel, payload, {}});
    ++backlog_.events;
    if (channel == "probe-batch") {
      ++backlog_.probe_batches;
      rows_waiting_ += payload.size();
    }
    max_events_ = std::max(max_events_, backlog_.events);
    max_rows_ = std::max(max_rows_, rows_waiting_);
    cv_.notify_all();
  }
  EventBacklog backlog() const override {
    std::lock_guard l(mutex_);
    return backlog_;
  }
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, patience(limit), [&] { return !taken_.empty() && taken_.back().channel == "capture-ended"; });
  }
  std::vector<Event> taken() const {
    std::lock_guard l(mutex_);
    return taken_;
  }
  size_t max_backlog_events() const {
    std::lock_guard l(mutex_);
    return max_events_;
  }
  size_t max_backlog_rows() const {
    std::lock_guard l(mutex_);
    return max_rows_;
  }
  // A held page takes nothing until released: a page that has stalled.
  void hold() {
    std::lock_guard l(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard l(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until a capture event of this kind has been handed to the page, taken or not.
  bool wait_received(const std::string& kind, std::chrono::milliseconds limit) {
    auto is_kind = [&](const Event& e) { return e.channel == "capture-event" && e.payload.value("event", "") == kind; };
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, patience(limit), [&] {
      return std::any_of(queue_.begin(), queue_.end(), is_kind) || std::any_of(taken_.begin(), taken_.end(), is_kind);
    });
  }

 private:
  void take_events() {
    std::unique_lock l(mutex_);
    for (;;) {
      cv_.wait(l, [&] { return stopping_ || (!held_ && !queue_.empty()); });
      if (stopping_ && held_) return;
      if (queue_.empty()) return;
      Event e = std::move(queue_.front());
      queue_.pop_front();
      const size_t rows = e.channel == "probe-batch" ? e.payload.size() : 0;
      l.unlock();
      std::this_thread::sleep_for(per_event_ + per_row_ * rows);  // the page's own work
      l.lock();
      --backlog_.events;
      if (rows || e.channel == "probe-batch") --backlog_.probe_batches;
      rows_waiting_ -= rows;
      taken_.push_back(std::move(e));
      cv_.notify_all();
    }
  }

  const std::chrono::microseconds per_event_;
  const std::chrono::nanoseconds per_row_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  std::vector<Event> taken_;
  EventBacklog backlog_;
  size_t rows_waiting_ = 0, max_events_ = 0, max_rows_ = 0;
  bool stopping_ = false, held_ = false;
  std::thread thread_;
};

// The "status" objects of a fake tool's blast: every k-th line.
std::vector<int64_t> blast_statuses(int64_t lines, int64_t every) {
  std::vector<int64_t> seqs;
  for (int64_t s = every - 1; s < lines; s += every) seqs.push_back(s);
  return seqs;
}

uint64_t dropped_in_log(const std::string& log) {
  const std::string marker = " probe rows were dropped: the page fell behind the capture tool";
  auto at = log.find(marker);
  if (at == std::string::npos) return 0;
  auto start = log.rfind("] ", at);
  return std::stoull(log.substr(start + 2, at - start - 2));
}

// A million probe rows against a page that stalls until the tool has written them all, then works
// slowly: the rows waiting for the page stay bounded, the rows that did not fit are dropped and
// counted in one warning, and every event that must arrive does, in order, with the rows that did
// arrive in the order written.
TEST_F(CaptureRelay, FloodOfProbeRowsStaysBoundedAndKeepsEveryOtherEvent) {
  // 1,000,000 rows (200,000 under the sanitizers: four times the rows the page may have waiting) and
  // 100 status objects.
  constexpr int64_t kLines = kSanitized ? 200'100 : 1'000'100, kEvery = kSanitized ? 2'001 : 10'001;
  auto page = std::make_shared<SlowPage>(50us, 10us);
  page->hold();
  t.host.events = page;
  FakeTool tool(script({out_line(kInfoC1), step("blast", {{"lines", kLines}, {"every", kEvery}}), step("complete")}));
  LogCapture log;
  start();
  ASSERT_TRUE(page->wait_received("complete", 300s));
  page->release();
  ASSERT_TRUE(page->wait_ended(120s));

  std::vector<std::string> kinds;
  std::vector<int64_t> statuses;
  int64_t rows = 0, last_seq = -1;
  bool rows_in_order = true;
  for (const auto& e : page->taken()) {
    if (e.channel == "probe-batch") {
      EXPECT_LE(e.payload.size(), ProbeQueue::kMaxRows);
      for (const auto& row : e.payload) {
        rows_in_order = rows_in_order && row["seq"].get<int64_t>() > last_seq;
        last_seq = row["seq"].get<int64_t>();
        ++rows;
      }
      continue;
    }
    kinds.push_back(e.channel == "capture-ended" ? "ended" : e.payload.value("event", ""));
    if (kinds.back() == "status") statuses.push_back(e.payload["elapsed_sec"]);
  }
  EXPECT_TRUE(rows_in_order);
  EXPECT_EQ(statuses, blast_statuses(kLines, kEvery));
  ASSERT_EQ(kinds.size(), 103u);
  EXPECT_EQ(kinds.front(), "info");
  EXPECT_EQ(kinds[101], "complete");
  EXPECT_EQ(kinds.back(), "ended");
  EXPECT_EQ(page->taken().back().payload["error"], nullptr);

  // One batch with the page and one waiting (the last one, sent as the output ends) at the most.
  EXPECT_LE(page->max_backlog_rows(), 2 * ProbeQueue::kMaxRows);
  const std::string text = log.text();
  const uint64_t dropped = dropped_in_log(text);
  EXPECT_GT(dropped, 0u) << "the page kept up: the flood did not test the bound";
  EXPECT_EQ(static_cast<uint64_t>(rows) + dropped, static_cast<uint64_t>(kLines - 100)) << text;
  EXPECT_EQ(text.find("probe rows were dropped"), text.rfind("probe rows were dropped")) << "a single warning";
}

// Objects that must arrive are never dropped: a flood of them waits for the page instead, so what the
// page has not taken stays near the limit, and all arrive in order. A page that keeps up loses nothing.
TEST_F(CaptureRelay, FloodOfEventsWaitsForThePageAndAPageThatKeepsUpLosesNothing) {
  {
    constexpr int64_t kLines = 5'000;
    auto page = std::make_shared<SlowPage>(200us, 0ns);
    t.host.events = page;
    FakeTool tool(script({step("blast", {{"lines", kLines}, {"every", 1}})}));
    start();
    ASSERT_TRUE(page->wait_ended(60s));
    std::vector<int64_t> statuses;
    for (const auto& e : page->taken())
      if (e.channel == "capture-event") statuses.push_back(e.payload["elapsed_sec"]);
    EXPECT_EQ(statuses, blast_statuses(kLines, 1));
    EXPECT_LE(page->max_backlog_events(), kMaxUndeliveredEvents + 1);
  }
  {
    // 10,000 lines a tick of the test's forwarder: well within the queue. The rate is the point, not
    // how long it lasts.
    constexpr int64_t kLines = kSanitized ? 20'000 : 200'000;
    auto page = std::make_shared<SlowPage>(0us, 0ns);
    t.host.events = page;
    FakeTool tool(script({step("paced", {{"rate", 100'000}, {"seconds", kLines / 100'000.0}}), step("complete")}));
    LogCapture log;
    start();
    ASSERT_TRUE(page->wait_ended(60s));
    size_t rows = 0;
    for (const auto& e : page->taken())
      if (e.channel == "probe-batch") rows += e.payload.size();
    EXPECT_EQ(rows, kLines - kLines / 10);
    EXPECT_EQ(log.text().find("dropped"), std::string::npos) << log.text();
  }
}

TEST(FriendlyCaptureError, Table) {
  struct Case {
    std::vector<std::string> lines;
    std::string expected;
  };
  const Case cases[] = {
      {{"Traceback (most recent call last):", "ModuleNotFoundError: No module named 'numpy'"},
       "Missing Python module 'numpy'. Try reinstalling the app."},
      {{"ImportError: No module named numpy"}, "Missing Python module. Try reinstalling the app."},
      {{"PermissionError: [Errno 13] Permission denied: '/dev/bpf'", "No module named 'scapy'"},
       "Missing Python module 'scapy'. Try reinstalling the app."},
      {{"socket: permission denied"}, "Permission denied — the capture tool could not access a required resource."},
      {{"OSError: [Errno 98] Address already in use"},
       "A network port is already in use. Close other network tools and retry."},
      {{"something broke", "", "   "}, "Test failed: something broke"},
      {{"  padded  "}, "Test failed:   padded  "},
      {{"", " \t"}, "Test ended unexpectedly. Partial results may be available."},
      {{"No module named ''"}, "Missing Python module ''. Try reinstalling the app."},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly_capture_error(c.lines), c.expected) << c.lines.front();
}

}  // namespace
}  // namespace airgauge::testing
