// The capture start: the capture tool's command line and environment, the refusal of a second start,
// the consent catch-up, the test-browser abort and job slot 0.

#include "browser/browser_state.h"
#include "capture_support.h"
#include "platform/job_slots.h"

namespace airgauge::testing {
namespace {


// Checks how a capture is started, from the pure helpers that build the command line and choose
// the file name up to launch_capture run against a real child process. The two helper tests
// compare return values from tables. The fixture tests build a FakeTool first, because its
// constructor sets the environment overrides that the launch reads, and then judge the start by
// the files the tool leaves in its folder, the events in the recording sink and the state of
// processes.
CaptureConfig config(std::optional<std::string> location, std::optional<std::string> network,
                     std::optional<std::string> duration, std::optional<std::string> privacy,
                     std::optional<std::string> profile, std::optional<std::string> schedule) {
  // The six values go in by position and share one type, so a swapped pair would compile and show
  // up only as wrong options in the table below.
  return CaptureConfig{location, network, duration, privacy, profile, schedule};
}

TEST(CaptureToolArgs, OptionsFromTheConfig) {
  using V = std::vector<std::string>;
  const V head = {"-m", "airgauge.cli", "--json", "-o", "/c/f.csv"};
  // "on" comes from the true argument, and MeteredState::Unknown adds no option after it.
  const V tail = {"--client", "windows/1.0.21", "--auto-upload", "on"};
  struct Case {
    const char* what;
    CaptureConfig config;
    V middle;
  };
  const std::nullopt_t _ = std::nullopt;
  // Each row gives only the options between head and tail. Defaults are matched by exact case, so
  // "include" is dropped while "Include" is passed on. An empty string is not the same as unset
  // for privacy and profile, which are passed on empty, whereas empty location, network, duration
  // and schedule disappear.
  const Case cases[] = {
      {"nothing", config(_, _, _, _, _, _), {}},
      {"defaults are left out", config("Gate 12", "Airport", "5m", "include", "active", "default"),
       {"--location", "Gate 12", "--network", "Airport", "--duration", "5m"}},
      {"other case is passed on", config(_, _, _, "Include", "Active", "Default"),
       {"--privacy", "Include", "--profile", "Active", "--schedule", "Default"}},
      {"empty values", config("", "", "", "", "", ""), {"--privacy", "", "--profile", ""}},
      {"values unchanged", config(" a b ", _, _, "omit", "passive", "burst"),
       {"--location", " a b ", "--privacy", "omit", "--profile", "passive", "--schedule", "burst"}},
  };
  for (const auto& c : cases) {
    V expected = head;
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(capture_tool_args(c.config, "/c/f.csv", true, MeteredState::Unknown), expected) << c.what;
  }
  auto metered = capture_tool_args(CaptureConfig{}, "/f", false, MeteredState::Metered);
  EXPECT_EQ(V(metered.end() - 4, metered.end()), (V{"--auto-upload", "off", "--metered", "yes"}));
  // With "off" as the last argument, a known unmetered network adds nothing, just like an unknown
  // one.
  EXPECT_EQ(capture_tool_args(CaptureConfig{}, "/f", false, MeteredState::NotMetered).back(), "off");
}

// Two captures started in one second were given one file and one capture id: the second overwrote the
// first's file, and an upload record of the first then counted for both.
TEST(CaptureFileName, AStartInTheSecondOfAnEarlierCaptureTakesTheNextFreeSecond) {
  const auto at = std::chrono::system_clock::from_time_t(1706711101);  // 2024-01-31T14:25:01Z
  struct Case {
    const char* what;
    std::vector<std::string> present;
    const char* expected;
  };
  // All rows ask for second 01. A trailing slash marks an entry to be created as a folder; with 01
  // taken by a file and 02 by a folder, the answer is 03.
  const Case cases[] = {
      {"a free second", {"wifi_capture_20240131T142500Z.csv"}, "wifi_capture_20240131T142501Z.csv"},
      {"taken by a capture", {"wifi_capture_20240131T142501Z.csv"}, "wifi_capture_20240131T142502Z.csv"},
      {"taken by its raw companion alone", {"wifi_capture_20240131T142501Z_throughput_raw.csv"},
       "wifi_capture_20240131T142502Z.csv"},
      {"two seconds taken, the second by a folder",
       {"wifi_capture_20240131T142501Z.csv", "wifi_capture_20240131T142502Z.csv/"}, "wifi_capture_20240131T142503Z.csv"},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so names left by one row cannot take seconds in the next.
    TempDir dir;
    for (const auto& name : c.present) {
      if (name.back() == '/') std::filesystem::create_directory(dir.path() / name.substr(0, name.size() - 1));
      else spit(dir.path() / name, "timestamp_utc\n");
    }
    EXPECT_EQ(free_capture_file_name(dir.path(), at), c.expected) << c.what;
  }
}

class CaptureStart : public ::testing::Test {
 protected:
  // Consent written by one test must not reach the next through the cache, since it decides the
  // --auto-upload value.
  void SetUp() override { reset_upload_consent_cache(); }
  std::shared_ptr<CaptureState> state = new_capture_state();
  TestHost t;
  // The stop's own result is dropped; the recorded "capture-ended" event is what counts. Tests
  // call this while their FakeTool still exists, so the tool's folder outlives the capture.
  void stop_and_wait() {
    (void)run(stop_capture(state, t.host));
    EXPECT_TRUE(t.sink->wait_ended());
  }
};

TEST_F(CaptureStart, ToolGetsItsCommandLineAndEnvironment) {
  FakeTool tool(script({out_line(kInfo), step("wait_stop", 20)}));
  ScopedEnv inherited("AIRGAUGE_TEST_INHERITED", "kept");
  // The empty entries in the middle and at the end must vanish, and the home's .local/bin must
  // come first, as the PATH check below expects.
  ScopedEnv path("PATH", "/usr/bin::/bin:");
  // Page strings reach the tool as separate arguments, untouched by any shell.
  const std::string location = "Gate 12; rm -rf / $(id) `id` 'q' \"d\" *";
  CaptureConfig c;
  c.location = location;
  c.privacy = "omit";
  ASSERT_EQ(run(launch_capture(state, c, t.host)), std::nullopt);
  EXPECT_TRUE(state->running.load());
  // The launch can return before the tool has written its files, so wait before reading them.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(tool.dir() / "env.json"); }));

  const json argv = tool.argv();
  // Three arguments for --json, -o and the file, plus four option pairs: location, privacy, client
  // and auto-upload.
  ASSERT_EQ(argv.size(), 11u) << argv.dump();  // after the interpreter's "-m airgauge.cli"
  EXPECT_EQ(argv[0], "--json");
  EXPECT_EQ(argv[1], "-o");
  const std::string file = argv[2];
  EXPECT_EQ(std::filesystem::path(file).parent_path(), tool.dir() / "captures");
  EXPECT_TRUE(match_whole(std::filesystem::path(file).filename().string(), R"(wifi_capture_\d{8}T\d{6}Z\.csv)"))
      << file;
  // Comparing the whole remainder also proves that unset options and the unknown metered state
  // added nothing.
  EXPECT_EQ(json(std::vector<json>(argv.begin() + 3, argv.end())),
            json({"--location", location, "--privacy", "omit", "--client", "windows/1.0.21", "--auto-upload", "on"}));

  const json env = tool.env();
  EXPECT_EQ(env["PATH"], (ProcessHome::path() / ".local" / "bin").string() + ":/usr/bin:/bin");
  // This is the folder FakeTool put in AIRGAUGE_SITE_PACKAGES.
  EXPECT_EQ(env["PYTHONPATH"], (std::filesystem::path(build::kSourceDir) / "tests" / "fake_tool").string());
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["PYTHONUTF8"], "1");
  EXPECT_EQ(env["AG_INSTALL_CHANNEL"], "direct");
  EXPECT_EQ(env["AIRGAUGE_TEST_INHERITED"], "kept");
  stop_and_wait();
}

TEST_F(CaptureStart, TwoStartsAtOnceStartOneTool) {
  FakeTool tool(script({out_line(kInfo), step("wait_stop", 20)}));
  std::mutex m;
  std::vector<std::optional<std::string>> results;
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      // Launched outside the lock, which guards only the results; holding it here would run the
      // two starts one after the other.
      auto r = run(launch_capture(state, CaptureConfig{}, t.host));
      std::lock_guard l(m);
      results.push_back(r);
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_EQ(results.size(), 2u);
  // Either thread may win, so the outcomes are counted rather than matched to a caller.
  EXPECT_EQ(std::count(results.begin(), results.end(), std::nullopt), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), std::optional<std::string>("Capture already running")), 1);
  EXPECT_EQ(run(launch_capture(state, CaptureConfig{}, t.host)), "Capture already running");
  const pid_t pid = tool.pid();
  stop_and_wait();
  // The refused starts must not have announced an end of their own.
  EXPECT_EQ(t.sink->count("capture-ended"), 1u);
  EXPECT_TRUE(eventually([&] { return live_group_members(pid).empty(); }));
}

TEST_F(CaptureStart, ToolThatCannotBeStarted) {
  ScopedEnv python("AIRGAUGE_PYTHON", "/nonexistent/bin/python3");
  ScopedEnv site("AIRGAUGE_SITE_PACKAGES", "/nonexistent/site-packages");
  TempDir captures;
  ScopedEnv dir("AIRGAUGE_CAPTURES_DIR", captures.path().string());
  // Error 2 is ENOENT, caused by the missing interpreter.
  EXPECT_EQ(run(launch_capture(state, CaptureConfig{}, t.host)), "Failed to start: No such file or directory (os error 2)");
  EXPECT_FALSE(state->running.load());
  // The claim was given back: a later start is not refused as running.
  EXPECT_EQ(run(launch_capture(state, CaptureConfig{}, t.host)), "Failed to start: No such file or directory (os error 2)");
}

// The consent changes between the command line and the publication of the input: the tool starts with
// the old value and then receives the new one at once.
TEST_F(CaptureStart, ConsentChangedDuringTheStartIsCaughtUp) {
  FakeTool tool(script({out_line(kInfo), step("wait_stop", 20)}));
  // The launch asks for the metered state partway through, which makes this callback the moment to
  // change the consent. Returning Unknown also keeps "on" or "off" as the last argument, where the
  // check below looks for it.
  t.host.metered = [] {
    EXPECT_EQ(write_upload_consent(false), std::nullopt);
    return MeteredState::Unknown;
  };
  ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, t.host)), std::nullopt);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(tool.dir() / "argv.json"); }));
  const json argv = tool.argv();
  EXPECT_EQ(argv[argv.size() - 1], "on");
  // An exact match, made before the stop adds its own input: the catch-up line is all the tool has
  // received so far.
  EXPECT_TRUE(eventually([&] { return tool.stdin_bytes() == "AUTOUPLOAD OFF\n"; })) << tool.stdin_bytes();
  stop_and_wait();
  // Only the beginning is compared, because the stop appends its metadata, which must carry the
  // new consent too.
  EXPECT_TRUE(tool.stdin_bytes().starts_with("AUTOUPLOAD OFF\nENDMETA {\"auto_upload\":false,"));
}

// A running test-browser fetch is stopped before the runtime is resolved, and job slot 1 is released
// with or without one.
TEST_F(CaptureStart, StopsTheTestBrowserFetchAndReleasesSlotOne) {
  auto browser = std::make_shared<BrowserState>();
  t.host.browser = browser;
  auto sleeper = [] {
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"60"};
    return std::get<std::shared_ptr<Child>>(spawn(o));
  };
  {
    auto helper = sleeper();
    // The pointers are parameters, so they are copied into the coroutine's frame. The slot's lock
    // ends with the coroutine, leaving the launch able to take it.
    run([](std::shared_ptr<BrowserState> b, std::shared_ptr<Child> c) -> Task<bool> {
      auto slot = co_await b->fetch_slot.lock();
      *slot = c;
      co_return true;
    }(browser, helper));
    browser->fetch_running.store(true);
    // A second process, apart from the helper, shows that the job slot is emptied in its own right
    // and not just through the fetch abort.
    auto in_slot = sleeper();
    ASSERT_EQ(assign_to_job_object(1, in_slot), std::nullopt);
    LogCapture log;
    // A tool that cannot be started: the start fails after the abort.
    ScopedEnv python("AIRGAUGE_PYTHON", "/nonexistent/python3");
    ScopedEnv site("AIRGAUGE_SITE_PACKAGES", "/nonexistent");
    TempDir captures;
    ScopedEnv dir("AIRGAUGE_CAPTURES_DIR", captures.path().string());
    EXPECT_TRUE(run(launch_capture(state, CaptureConfig{}, t.host)).has_value());
    // Checked without polling: the helper must already be reaped when the launch returns. The
    // process in the job slot is polled for instead.
    EXPECT_FALSE(helper->unreaped()) << "the helper is killed and awaited";
    EXPECT_FALSE(browser->fetch_running.load());
    EXPECT_NE(log.text().find("INFO  [Browser] aborted in-flight fetch: capture starting"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return in_slot->try_wait().has_value(); }));
  }
  {
    auto in_slot = sleeper();
    ASSERT_EQ(assign_to_job_object(1, in_slot), std::nullopt);
    LogCapture log;
    FakeTool tool(script({step("exit", 0)}));
    ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, t.host)), std::nullopt);
    // The browser state is still attached but no fetch is running, so no abort may be logged.
    EXPECT_EQ(log.text().find("[Browser]"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return in_slot->try_wait().has_value(); }));
    EXPECT_TRUE(t.sink->wait_ended());
  }
}

// Job slot 0: the next start ends the previous capture's tool when it is still running (its output has
// ended, so the capture has ended for the host), and with it every process of its tree.
TEST_F(CaptureStart, NextStartEndsTheEarlierToolsJob) {
  std::vector<pid_t> first_job;
  // Declared outside the inner block so that its cleanup runs at the end of the test, even when an
  // assertion returns early.
  TreeLeftovers leftovers;
  {
    // Step order matters: the tree must be running before stdout closes, and the hang keeps the
    // tool alive after its capture has ended. The block then restores the first tool's overrides
    // before the second sets its own.
    FakeTool first(script({out_line(kInfo), step("tree"), step("close_stdout"), step("hang")}));
    ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, t.host)), std::nullopt);
    auto tree = read_tree(first.dir() / "tree_pids.json");
    ASSERT_TRUE(tree);
    first_job = tree->all();
    first_job.push_back(first.pid());
    // Filled before the next assertion, so a failure there still gets these processes killed.
    leftovers.pids = first_job;
    ASSERT_TRUE(t.sink->wait_ended());
  }
  std::this_thread::sleep_for(200ms);
  // Proves that the end of the output alone kills none of them; otherwise the check after the
  // second start would pass without that start having done anything.
  for (pid_t p : first_job) ASSERT_TRUE(process_alive(p)) << p;
  FakeTool second(script({out_line(kInfo), step("wait_stop", 20)}));
  ASSERT_EQ(run(launch_capture(state, CaptureConfig{}, t.host)), std::nullopt);
  EXPECT_TRUE(none_alive_within(first_job, 1s));
  stop_and_wait();
}

}  // namespace
}  // namespace airgauge::testing
