// One capture, one session: what an earlier capture's tasks and commands do after a later capture has
// started reaches only the earlier one. The races are forced with the capture's pause points.
#include <signal.h>

#include "capture_support.h"

namespace airgauge::testing {
namespace {


// Holds the capture's tasks at one named point until released.
class PauseAt {
 public:
  explicit PauseAt(std::string point) : point_(std::move(point)) {
    set_capture_pause_hook([this](std::string_view at) -> Task<void> {
      if (at != point_ || reached_.exchange(true)) co_return;
      co_await Latch::wait(release_);
    });
  }
  ~PauseAt() {
    release();
    set_capture_pause_hook(nullptr);
  }
  bool wait_reached() { return eventually([this] { return reached_.load(); }); }
  void release() { release_->set(); }

 private:
  std::string point_;
  std::atomic<bool> reached_{false};
  std::shared_ptr<Latch> release_ = std::make_shared<Latch>();
};

class CaptureSessions : public ::testing::Test {
 protected:
  void SetUp() override { reset_upload_consent_cache(); }
  std::shared_ptr<CaptureState> state = new_capture_state();
  TestHost first, second;
  // True when the tool read the end of its input.
  static bool saw_eof(const FakeTool& tool) {
    auto p = tool.dir() / "stdin_chunks.json";
    if (!std::filesystem::exists(p)) return false;
    for (const auto& c : json::parse(slurp(p)))
      if (c[1].is_null()) return true;
    return false;
  }
};

TEST_F(CaptureSessions, EndingReaderOfAnEarlierCaptureLeavesTheNextOnesInputAlone) {
  PauseAt pause("output-ended");
  auto a = std::make_unique<FakeTool>(script({out_line(kInfo), step("exit", 0)}));
  ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, first.host)), std::nullopt);
  // A's output has ended and the capture counts as over, but its reader has not cleaned up yet.
  ASSERT_TRUE(pause.wait_reached());
  EXPECT_FALSE(state->running.load());
  a.reset();

  FakeTool b(script({out_line(kInfo), step("wait_stop", 20)}));
  ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, second.host)), std::nullopt);
  ASSERT_TRUE(second.sink->wait_for([&] { return second.sink->count("capture-event") > 0; }, 10s));
  pause.release();
  ASSERT_TRUE(first.sink->wait_ended());

  run(send_note(*state, "still mine", second.host.timings));
  EXPECT_TRUE(eventually([&] { return b.stdin_bytes() == "NOTE still mine\n"; })) << b.stdin_bytes();
  EXPECT_FALSE(saw_eof(b)) << "B's tool read the end of its input: A's reader closed it";
  EXPECT_TRUE(state->running.load());
  EXPECT_EQ(second.sink->count("capture-ended"), 0u);

  ASSERT_EQ(run(stop_capture(state, second.host)), std::nullopt);
  EXPECT_TRUE(second.sink->wait_ended());
}

TEST_F(CaptureSessions, StopOfAnEarlierCaptureNeitherStopsNorKillsTheNextOne) {
  PauseAt pause("stop-checked");
  auto a = std::make_unique<FakeTool>(script({out_line(kInfo), step("hang")}));
  ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, first.host)), std::nullopt);
  ASSERT_TRUE(first.sink->wait_for([&] { return first.sink->count("capture-event") > 0; }, 10s));
  const pid_t a_pid = a->pid();
  auto stopping = std::async(std::launch::async, [&] { return run(stop_capture(state, first.host)); });
  ASSERT_TRUE(pause.wait_reached());

  // A ends on its own while its stop waits; B starts.
  ::kill(a_pid, SIGKILL);
  ASSERT_TRUE(first.sink->wait_ended());
  a.reset();
  FakeTool b(script({out_line(kInfo), step("wait_stop", 30)}));
  ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, second.host)), std::nullopt);
  ASSERT_TRUE(second.sink->wait_for([&] { return second.sink->count("capture-event") > 0; }, 10s));
  const pid_t b_pid = b.pid();

  ::testing::internal::CaptureStderr();
  pause.release();
  EXPECT_EQ(stopping.get(), std::nullopt);
  // Past the grace period of A's stop: a kill armed for the current child would have fired by now.
  std::this_thread::sleep_for(first.host.timings.grace + 700ms);
  const std::string host_stderr = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(b.stdin_bytes(), "") << "A's stop wrote to B's tool";
  EXPECT_TRUE(process_alive(b_pid));
  EXPECT_TRUE(state->running.load());
  EXPECT_EQ(host_stderr.find("force killing"), std::string::npos) << host_stderr;

  ASSERT_EQ(run(stop_capture(state, second.host)), std::nullopt);
  EXPECT_TRUE(second.sink->wait_ended());
}

}  // namespace
}  // namespace airgauge::testing
