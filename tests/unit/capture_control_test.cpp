// The lines that steer the capture tool and the stop, as the tool receives them byte for byte.
#include <signal.h>

#include <fmt/format.h>

#include "capture_support.h"

namespace airgauge::testing {
namespace {


class CaptureControl : public ::testing::Test {
 protected:
  void SetUp() override { reset_upload_consent_cache(); }
  std::shared_ptr<CaptureState> state = new_capture_state();
  TestHost t;

  void start() {
    ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, t.host)), std::nullopt);
    ASSERT_TRUE(t.sink->wait_for([&] { return t.sink->count("capture-event") > 0; }, 10s));
  }
  // The reads of the tool's input: arrival time and text (none for the end of input).
  static std::vector<std::pair<int64_t, std::optional<std::string>>> chunks(const FakeTool& tool) {
    std::vector<std::pair<int64_t, std::optional<std::string>>> out;
    for (auto& c : json::parse(slurp(tool.dir() / "stdin_chunks.json"))) {
      out.emplace_back(c[0].get<int64_t>(), c[1].is_null() ? std::nullopt : std::optional(c[1].get<std::string>()));
    }
    return out;
  }
};

// Every test shortens the timings; these are the ones the program itself runs with.
TEST(CaptureTimings, ProgramDefaults) {
  using std::chrono::milliseconds;
  const CaptureTimings program;
  const std::pair<milliseconds, milliseconds> cases[] = {
      {program.watchdog, milliseconds(30000)},          {program.grace, milliseconds(15000)},
      {program.probe_interval, milliseconds(500)},      {program.connectivity_limit, milliseconds(5000)},
      {program.endmeta_pause, milliseconds(100)},       {program.write_deadline, milliseconds(2000)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "timing " << i;
}

TEST_F(CaptureControl, NotesTestsAndTheStopSequenceByteForByte) {
  FakeTool tool(script({out_line(kInfo), step("wait_stop", 20), step("complete")}));
  start();
  run(send_note(*state, "hello\r\nsecond line", t.host.timings));
  run(send_note(*state, "", t.host.timings));
  run(send_note(*state, "ends in cr\r", t.host.timings));
  run(request_speed_test(*state, t.host.timings));
  run(request_youtube_test(*state, t.host.timings));
  ASSERT_TRUE(eventually([&] { return tool.stdin_bytes().ends_with("TESTYOUTUBE\n"); }));
  ASSERT_EQ(run(stop_capture(state, t.host)), std::nullopt);
  ASSERT_TRUE(t.sink->wait_ended());
  EXPECT_EQ(t.sink->of("capture-ended")[0].payload["error"], nullptr);

  EXPECT_EQ(tool.stdin_bytes(),
            "NOTE hello\nNOTE \nNOTE ends in cr\r\nSPEEDTEST\nTESTYOUTUBE\n"
            "ENDMETA {\"auto_upload\":true,\"gateway_reachable\":true,\"internet_reachable\":false}\nSTOP\n");
  // ENDMETA arrives at least 100 ms before STOP, and the input ends after STOP.
  auto c = chunks(tool);
  ASSERT_GE(c.size(), 3u);
  const auto& stop = c[c.size() - 2];
  const auto& endmeta = c[c.size() - 3];
  ASSERT_TRUE(stop.second && endmeta.second);
  EXPECT_EQ(*stop.second, "STOP\n");
  EXPECT_TRUE(endmeta.second->starts_with("ENDMETA ")) << *endmeta.second;
  // The host pauses 100 ms between the two writes. The tool's reads can come closer together when the
  // first is late (a loaded or instrumented build), so this only shows that the pause is there.
  EXPECT_GE(stop.first - endmeta.first, 50'000'000);
  EXPECT_FALSE(c.back().second.has_value());
}

TEST_F(CaptureControl, LateConnectivityCheckSendsStopWithoutEndmeta) {
  t.host.check_connectivity = []() -> Task<ConnectivityResult> {
    co_await sleep_for(3s);
    co_return ConnectivityResult{};
  };
  FakeTool tool(script({out_line(kInfo), step("wait_stop", 20)}));
  start();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run(stop_capture(state, t.host)), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, t.host.timings.connectivity_limit);
  EXPECT_LT(took, 2500ms);
  ASSERT_TRUE(t.sink->wait_ended());
  EXPECT_TRUE(eventually([&] { return tool.stdin_bytes() == "STOP\n"; }, 2s)) << tool.stdin_bytes();
}

TEST_F(CaptureControl, WithoutACaptureNothingIsWrittenAndStopRefuses) {
  int checks = 0;
  t.host.check_connectivity = [&checks]() -> Task<ConnectivityResult> {
    ++checks;
    co_return ConnectivityResult{};
  };
  LogCapture log;
  run(send_note(*state, "x"));
  run(request_speed_test(*state));
  run(request_youtube_test(*state));
  run(send_autoupload_to_capture(*state, false));
  EXPECT_EQ(run(stop_capture(state, t.host)), "No capture running");
  EXPECT_EQ(checks, 0);
  EXPECT_TRUE(run(get_stderr(*state)).empty());
  EXPECT_EQ(log.text(), "");
}

// A tool whose input is closed: ENDMETA's error is ignored, the STOP error reaches the page with the
// pipe's text, the auto-upload failure is logged, and the forced kill after the grace period still
// ends the tool. The host survives the writes (SIGPIPE is ignored).
TEST_F(CaptureControl, FailedStopReportsThePipeErrorAndTheGraceKillStillHappens) {
  FakeTool tool(script({out_line(kInfo), step("close_stdin"), step("hang")}, false));
  start();
  const pid_t pid = tool.pid();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(fmt::format("/proc/{}/fd/0", pid)); }))
      << "the tool closes its input";
  LogCapture log;
  run(send_autoupload_to_capture(*state, false, t.host.timings));
  EXPECT_NE(log.text().find("WARN  [Capture] AUTOUPLOAD OFF not delivered to the capture: Broken pipe (os error 32)"),
            std::string::npos)
      << log.text();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(stop_capture(state, t.host)), "Failed to write STOP: Broken pipe (os error 32)");
  EXPECT_TRUE(state->running.load()) << "the user can still ask again";
  ASSERT_TRUE(t.sink->wait_ended(t.host.timings.grace + 5s));
  const std::string host_stderr = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(host_stderr.find(fmt::format("[airgauge] Process did not exit within 1s, force killing PID {}", pid)),
            std::string::npos)
      << host_stderr;
  EXPECT_TRUE(eventually([&] { return live_group_members(pid).empty(); }));
}

// A tool that ignores STOP and SIGTERM, with a tree below it that ignores them too: the forced kill after
// the grace period ends the tool and every process of its tree, also the one in a session of its own.
TEST_F(CaptureControl, GraceKillEndsTheToolsWholeTree) {
  FakeTool tool(script({out_line(kInfo), step("tree"), step("hang")}));
  start();
  auto tree = read_tree(tool.dir() / "tree_pids.json");
  ASSERT_TRUE(tree);
  std::vector<pid_t> job = tree->all();
  job.push_back(tool.pid());
  TreeLeftovers leftovers{job};
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(run(stop_capture(state, t.host)), std::nullopt);
  EXPECT_TRUE(eventually([&] { return tool.stdin_bytes().ends_with("STOP\n"); }, 2s));
  ::kill(tool.pid(), SIGTERM);
  std::this_thread::sleep_for(200ms);
  for (pid_t p : job) ASSERT_TRUE(process_alive(p)) << p << " ignores STOP and SIGTERM";
  ASSERT_TRUE(t.sink->wait_ended(t.host.timings.grace + 5s));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("force killing PID"), std::string::npos);
  EXPECT_TRUE(none_alive_within(job, 1s));
}

TEST_F(CaptureControl, GraceTaskLeavesAToolThatExitsInTime) {
  FakeTool tool(script({out_line(kInfo), step("wait_stop", 20), step("sleep", 0.3), step("complete")}));
  start();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(run(stop_capture(state, t.host)), std::nullopt);
  ASSERT_TRUE(t.sink->wait_ended());
  std::this_thread::sleep_for(t.host.timings.grace + 300ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("force killing"), std::string::npos);
  EXPECT_EQ(t.sink->of("capture-ended")[0].payload["error"], nullptr);
}

// Slow: the real limits. A check that takes 8 s is abandoned after 5 s (STOP without ENDMETA), and a
// tool still running 15 s after STOP is killed.
TEST_F(CaptureControl, RealStopLimits) {
  TestHost real{CaptureTimings{}};
  real.host.check_connectivity = []() -> Task<ConnectivityResult> {
    co_await sleep_for(8s);
    co_return ConnectivityResult{std::nullopt, true, true, false};
  };
  FakeTool tool(script({out_line(kInfo), step("hang")}));
  ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, real.host)), std::nullopt);
  ASSERT_TRUE(real.sink->wait_for([&] { return real.sink->count("capture-event") > 0; }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(run(stop_capture(state, real.host)), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s) << "waited for the check instead of its 5 s limit";
  EXPECT_TRUE(eventually([&] { return tool.stdin_bytes() == "STOP\n"; }, 2s)) << tool.stdin_bytes();
  // The grace period runs from STOP, written as the stop returned, not from whenever this thread gets here.
  EXPECT_TRUE(real.sink->no_end_within(
      std::chrono::duration_cast<std::chrono::milliseconds>(t0 + took + 14500ms - std::chrono::steady_clock::now())));
  ASSERT_TRUE(real.sink->wait_ended(3s));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Process did not exit within 15s, force killing PID"),
            std::string::npos);
}

TEST(CaptureLines, FirstLineAndEndmeta) {
  EXPECT_EQ(first_line("a\r\nb"), "a");
  EXPECT_EQ(first_line("a\nb\nc"), "a");
  EXPECT_EQ(first_line("only\r"), "only\r");
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("\nrest"), "");
  EXPECT_EQ(endmeta_line(false, false, true),
            "ENDMETA {\"auto_upload\":false,\"gateway_reachable\":false,\"internet_reachable\":true}\n");
}

}  // namespace
}  // namespace airgauge::testing
