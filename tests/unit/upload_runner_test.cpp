// The upload sweep with the real management tool against the recording server.
#include <gtest/gtest.h>

#include "store/consent.h"
#include "store/runner_state.h"
#include "store/upload_runner.h"
#include "upload_support.h"

namespace airgauge::testing {
namespace {

struct Sweep {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<bool>> capturing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<UploadRunnerState> runner = new_upload_runner_state();
  std::shared_ptr<MarkerRunnerState> markers = std::make_shared<MarkerRunnerState>();
  std::chrono::milliseconds drain_limit{5000};

  // A sweep while the consent is off asks for a marker drain, whose child would go on writing into
  // the home after the test.
  ~Sweep() { EXPECT_TRUE(eventually([this] { return runner_idle(markers); })); }

  std::optional<std::string> start() {
    SweepContext ctx{[sink = sink](const json& p) { sink->emit("upload-event", p); },
                     [c = capturing] { return c->load(); }, runner, markers, drain_limit};
    return run(start_upload_sweep(std::move(ctx)));
  }
  std::vector<json> events() const {
    std::vector<json> out;
    for (auto& e : sink->of("upload-event")) out.push_back(e.payload);
    return out;
  }
  std::optional<Event> done() const {
    for (auto& e : sink->of("upload-event"))
      if (e.payload.is_object() && e.payload.value("event", "") == "upload_runner_done") return e;
    return std::nullopt;
  }
  bool wait_done(std::chrono::milliseconds limit = 30s) {
    return sink->wait_for([this] { return done().has_value(); }, limit) && eventually([this] { return !runner->running; });
  }
  size_t count(const std::string& kind) const {
    size_t n = 0;
    for (auto& e : events()) n += e.is_object() && e.value("event", "") == kind;
    return n;
  }
};

class UploadSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(write_upload_consent(true));
    remove_data("uploaded.json");
    remove_data("r2.json");
  }
  void add_capture(const std::string& stamp, const std::string& text) {
    spit(tool.captures() / ("wifi_capture_" + stamp + ".csv"), text);
    spit(tool.captures() / ("wifi_capture_" + stamp + "_throughput_raw.csv"), "raw of " + stamp + "\n");
  }
  RealTool tool;
};

TEST_F(UploadSweepTest, UploadsCapturesWithCompanionsOnceAndRecordsThem) {
  RecordingServer server;
  write_r2(server.url("/"));
  add_capture("20260301T101500Z", "timestamp_utc,measurement_type\n2026,ping\n");
  add_capture("20260302T101500Z", std::string(200000, 'x') + "\n");
  Sweep sweep;
  ASSERT_EQ(sweep.start(), std::nullopt);
  ASSERT_TRUE(sweep.wait_done());

  auto recs = server.records();
  ASSERT_EQ(recs.size(), 4u);
  std::map<std::string, std::string> bodies;
  for (auto& r : recs) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.header("Authorization"), "Bearer test-token-xyz");
    bodies[r.path] = gunzip(r.body);
  }
  for (const auto& stamp : {"20260301T101500Z", "20260302T101500Z"}) {
    const std::string csv = std::string("wifi_capture_") + stamp + ".csv";
    const std::string raw = std::string("wifi_capture_") + stamp + "_throughput_raw.csv";
    bool found_csv = false, found_raw = false;
    for (auto& [path, body] : bodies) {
      if (path.ends_with("/" + csv + ".gz")) found_csv = body == slurp(tool.captures() / csv);
      if (path.ends_with("/" + raw + ".gz")) found_raw = body == slurp(tool.captures() / raw);
    }
    EXPECT_TRUE(found_csv) << csv;
    EXPECT_TRUE(found_raw) << raw;
  }
  json record = json::parse(slurp(data_folder() / "uploaded.json"));
  EXPECT_TRUE(record["wifi_capture_20260301T101500Z.csv"].contains("uploaded_at"));
  EXPECT_TRUE(record["wifi_capture_20260302T101500Z.csv"].contains("uploaded_at"));
  EXPECT_EQ(sweep.count("upload_complete"), 2u);
  auto ev = sweep.events();
  EXPECT_EQ(ev.back(), (json{{"event", "upload_runner_done"}, {"ok", true}, {"exit_code", 0}}));
  EXPECT_EQ(ev[ev.size() - 2].value("event", ""), "upload_summary");

  Sweep again;
  ASSERT_EQ(again.start(), std::nullopt);
  ASSERT_TRUE(again.wait_done());
  EXPECT_EQ(server.records().size(), 4u);
}

TEST_F(UploadSweepTest, ServerErrorThenSuccessShowsOneRetry) {
  RecordingServer server(plan({rule("PUT", "/upload/", {500, 200})}));
  write_r2(server.url());
  spit(tool.captures() / "wifi_capture_20260303T101500Z.csv", "a,b\n");
  Sweep sweep;
  ASSERT_EQ(sweep.start(), std::nullopt);
  ASSERT_TRUE(sweep.wait_done());
  EXPECT_EQ(sweep.count("upload_retry"), 1u);
  for (auto& e : sweep.events())
    if (e.value("event", "") == "upload_retry") {
      EXPECT_EQ(e["attempt"], 1);
      EXPECT_EQ(e["reason"], "server_error");
    }
  EXPECT_EQ(sweep.count("upload_complete"), 1u);
  EXPECT_EQ(server.records().size(), 2u);
}

TEST_F(UploadSweepTest, WithoutConfigurationCapturesAreRecordedAsSkippedOnce) {
  // No r2.json, and the package's default_r2.json is empty, as in a build without a server.
  spit(tool.captures() / "wifi_capture_20260304T101500Z.csv", "a,b\n");
  Sweep sweep;
  ASSERT_EQ(sweep.start(), std::nullopt);
  ASSERT_TRUE(sweep.wait_done());
  EXPECT_EQ(sweep.count("upload_skipped"), 1u);
  json record = json::parse(slurp(data_folder() / "uploaded.json"));
  EXPECT_EQ(record["wifi_capture_20260304T101500Z.csv"]["reason"], "no_upload_env");
}

TEST_F(UploadSweepTest, SkipsInOrderConsentCaptureThenRunningSweep) {
  RecordingServer server(plan({rule("PUT", "/upload/", {200}, 1.5)}));
  write_r2(server.url());
  spit(tool.captures() / "wifi_capture_20260305T101500Z.csv", "a,b\n");
  Sweep sweep;
  LogCapture log;
  *sweep.capturing = true;
  ASSERT_EQ(sweep.start(), std::nullopt);
  *sweep.capturing = false;
  ASSERT_EQ(sweep.start(), std::nullopt);
  ASSERT_TRUE(sweep.runner->running);
  ASSERT_EQ(sweep.start(), std::nullopt);
  ASSERT_EQ(sweep.start(), std::nullopt);
  ASSERT_TRUE(sweep.wait_done());
  const std::string text = log.text();
  EXPECT_NE(text.find("[UploadRunner] sweep skipped: capture in progress"), std::string::npos);
  size_t active = 0;
  for (size_t p = 0; (p = text.find("sweep skipped: runner already active", p)) != std::string::npos; ++p) ++active;
  EXPECT_EQ(active, 2u);
  EXPECT_EQ(server.records().size(), 1u);

  ASSERT_FALSE(write_upload_consent(false));
  LogCapture off;
  ASSERT_EQ(sweep.start(), std::nullopt);
  EXPECT_NE(off.text().find("sweep skipped: auto-upload disabled"), std::string::npos);
  EXPECT_FALSE(sweep.runner->running);
}

TEST(UploadSweepChild, PipeHeldByGrandchildDelaysTheEndByTheDrainLimitOnly) {
  ASSERT_FALSE(write_upload_consent(true));
  ScriptPython python("echo '{\"event\":\"upload_start\",\"total\":0}'\n(sleep 6) &\nexit 0");
  Sweep sweep;
  sweep.drain_limit = 1500ms;
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(sweep.start(), std::nullopt);
  ASSERT_TRUE(sweep.wait_done(10s));
  const auto took = sweep.done()->at - started;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(sweep.events().front(), (json{{"event", "upload_start"}, {"total", 0}}));
  EXPECT_NE(log.text().find("stdout drain timed out after exit; reader aborted"), std::string::npos);
}

TEST(UploadSweepChild, CrashGivesNegativeExitCodeAndNonJsonLinesAreLoggedNotRelayed) {
  ASSERT_FALSE(write_upload_consent(true));
  ScriptPython python("echo 'not json'\necho '[1,2]'\necho 7\nkill -SEGV $$");
  Sweep sweep;
  LogCapture log;
  ASSERT_EQ(sweep.start(), std::nullopt);
  ASSERT_TRUE(sweep.wait_done(10s));
  auto ev = sweep.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], json::parse("[1,2]"));
  EXPECT_EQ(ev[1], 7);
  EXPECT_EQ(ev[2], (json{{"event", "upload_runner_done"}, {"ok", false}, {"exit_code", -11}}));
  EXPECT_NE(log.text().find("WARN  [UploadStdout] not json"), std::string::npos);
  EXPECT_NE(log.text().find("sweep complete (exit: -11)"), std::string::npos);
}

TEST(UploadSweepChild, StartFailureReleasesTheFlagAndQuittingSilencesEvents) {
  ASSERT_FALSE(write_upload_consent(true));
  {
    MissingPython missing;
    Sweep sweep;
    auto error = sweep.start();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Failed to spawn upload runner: ")) << *error;
    EXPECT_FALSE(sweep.runner->running);
  }
  ScriptPython python("sleep 0.5\necho '{\"event\":\"upload_summary\"}'");
  Sweep sweep;
  ASSERT_EQ(sweep.start(), std::nullopt);
  sweep.runner->quitting = true;
  EXPECT_TRUE(eventually([&] { return !sweep.runner->running; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sweep.events().empty());
}

}  // namespace
}  // namespace airgauge::testing
