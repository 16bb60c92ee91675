// browser_ensure's fetch against the scripted fake helper: relay, completion, crash, cancel, guard.
#include "browser/browser_fetch.h"
#include "browser/browser_helper.h"
#include "browser_support.h"
#include <fmt/format.h>

#include "platform/job_slots.h"

namespace airgauge::testing {
namespace {

struct Fetch {
  std::shared_ptr<BrowserState> state = std::make_shared<BrowserState>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FetchHost host() const {
    FetchHost h;
    h.events = [sink = sink](const std::string& c, const json& p) { sink->emit(c, p); };
    h.metered = [] { return MeteredState::NotMetered; };
    h.end_wait = 2s;
    return h;
  }
  std::optional<std::string> run_to_end(bool manual = false, std::optional<LinkArgs> link = std::nullopt) {
    return run(run_browser_fetch(state, link, manual, host()));
  }
  // Starts the fetch on the runtime; `done` is set with its result.
  void start(std::shared_ptr<std::optional<std::optional<std::string>>> done, bool manual = true) {
    Runtime::get().spawn([](std::shared_ptr<BrowserState> s, FetchHost h, bool manual,
                            std::shared_ptr<std::optional<std::optional<std::string>>> done) -> Task<void> {
      auto r = co_await run_browser_fetch(s, std::nullopt, manual, h);
      *done = r;
    }(state, host(), manual, done));
  }
  std::vector<json> events() const {
    std::vector<json> out;
    for (auto& e : sink->of("browser-event")) out.push_back(e.payload);
    return out;
  }
};

json complete(bool ok, const char* state, json extra = json::object()) {
  json c = {{"event", "browser_complete"}, {"ok", ok}, {"state", state}, {"reason", "x"}, {"error", nullptr}};
  c.update(extra);
  return c;
}

TEST(BrowserFetch, RelaysEveryJsonLineAndEndsOnTheHelpersCompletion) {
  const json progress = {{"event", "browser_progress"}, {"target", "chromium"}, {"bytes_done", 10}, {"bytes_total", 20}};
  FakeHelper helper({out(progress), out("not json"), out("42"), out(complete(true, "installed"))});
  Fetch f;
  LogCapture log;
  EXPECT_EQ(f.run_to_end(true, LinkArgs{12.5, std::nullopt, std::nullopt, true}), std::nullopt);
  EXPECT_EQ(f.events(), (std::vector<json>{progress, json(42), complete(true, "installed")}));
  EXPECT_EQ(helper.argv(), (json{"browser", "--json", "ensure", "--dl-mbps", "12.5", "--icmp-proxied", "--metered", "no",
                                 "--now"}));
  EXPECT_EQ(helper.env().value("AG_BROWSER_EXTERNAL_FETCHER", ""), "bootstrap");
  EXPECT_EQ(helper.stdin_name(), "/dev/null");
  EXPECT_NE(log.text().find("DEBUG [Browser] non-JSON stdout: not json"), std::string::npos);
  EXPECT_FALSE(f.state->fetch_running.load());
}

TEST(BrowserFetch, AFailedInstallIsLoggedAndOnlyABooleanFalseCounts) {
  struct Case {
    json completion;
    bool warns;
  };
  const Case cases[] = {
      {complete(false, "failed", {{"error", "no_source"}, {"reason", "no_source"}}), true},
      {complete(false, "failed", {{"ok", "no"}}), false},
      {complete(false, "waiting"), false},
  };
  for (const auto& c : cases) {
    FakeHelper helper(std::vector<json>{out(c.completion)});
    Fetch f;
    LogCapture log;
    EXPECT_EQ(f.run_to_end(), std::nullopt);
    EXPECT_EQ(f.events(), (std::vector<json>{c.completion})) << "relayed, and no interrupted completion after it";
    EXPECT_EQ(log.text().find("WARN  [Browser] install failed: error=no_source reason=no_source detail=-") !=
                  std::string::npos,
              c.warns)
        << c.completion.dump();
  }
}

TEST(BrowserFetch, ACrashGivesTheStderrTailAndTheInterruptedCompletion) {
  std::vector<json> steps = {out(json{{"event", "browser_progress"}})};
  for (int i = 0; i < 55; ++i) steps.push_back({{"err", fmt::format("line {}", i)}});
  steps.push_back({{"exit", 1}});
  FakeHelper helper(steps);
  Fetch f;
  LogCapture log;
  EXPECT_EQ(f.run_to_end(), std::nullopt);
  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], interrupted_completion());
  const std::string text = log.text();
  EXPECT_NE(text.find("WARN  [Browser] fetch ended with no completion event; stderr tail: line 5 | line 6 |"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("| line 54\n"), std::string::npos);
  EXPECT_NE(text.find("DEBUG [BrowserStderr] line 0\n"), std::string::npos) << "every line is logged";
  EXPECT_EQ(text.find("fetch cancelled"), std::string::npos);
}

TEST(BrowserFetch, VersionMismatchFailsWithoutASynthesizedCompletion) {
  FakeHelper helper({out(complete(true, "installed")), {{"exit", 2}}});
  Fetch f;
  EXPECT_EQ(f.run_to_end(), std::optional<std::string>(kHelperTooOld));
  EXPECT_EQ(f.events(), (std::vector<json>{complete(true, "installed")}));
}

TEST(BrowserFetch, CancelKillsTheHelperAndWhatItStartedInItsOwnSession) {
  FakeHelper helper({out(json{{"event", "browser_progress"}}), {{"setsid_sleep", true}}, {{"sleep", 120}}});
  Fetch f;
  LogCapture log;
  auto done = std::make_shared<std::optional<std::optional<std::string>>>();
  f.start(done);
  ASSERT_TRUE(f.sink->wait_for([&] { return f.sink->count("browser-event") == 1; }, 10s));
  auto grandchild = helper.grandchild();
  ASSERT_TRUE(grandchild.has_value());
  ASSERT_TRUE(process_alive(*grandchild));

  // A second fetch while this one runs is refused and leaves it alone.
  EXPECT_EQ(f.run_to_end(), std::optional<std::string>("A browser download is already running"));
  EXPECT_TRUE(process_alive(helper.pid()));

  EXPECT_TRUE(run(browser_cancel(f.state)));
  EXPECT_FALSE(run(browser_cancel(f.state)));
  EXPECT_FALSE(process_alive(helper.pid()));
  EXPECT_TRUE(eventually([&] { return !process_alive(*grandchild); })) << "a setsid descendant ends with slot 1";
  ASSERT_TRUE(eventually([&] { return done->has_value(); }));
  EXPECT_EQ(**done, std::nullopt);
  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], interrupted_completion());
  EXPECT_NE(log.text().find("INFO  [Browser] fetch cancelled before its completion event (capture start, quit, or user "
                            "cancel)"),
            std::string::npos);
  EXPECT_FALSE(f.state->fetch_running.load());
}

TEST(BrowserFetch, AHelperThatClosesItsOutputButRunsOnStillEnds) {
  FakeHelper helper({{{"close_stdout", true}}, {{"sleep", 60}}});
  Fetch f;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.run_to_end(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_EQ(f.events(), (std::vector<json>{interrupted_completion()}));
  EXPECT_TRUE(process_alive(helper.pid())) << "left to job slot 1";
  release_job_slot(1);
  EXPECT_TRUE(eventually([&] { return !process_alive(helper.pid()); }));
}

TEST(BrowserFetch, TheClaimIsGivenBackOnlyByItsOwner) {
  FetchClaim claim;
  EXPECT_TRUE(claim.claim(1));
  EXPECT_FALSE(claim.claim(2)) << "one fetch at a time";
  claim.release(2);
  EXPECT_EQ(claim.owner(), 1u) << "a late end of another fetch leaves the claim alone";
  claim.release(1);
  EXPECT_TRUE(claim.claim(2));
}

TEST(BrowserFetch, AStartThatFailsGivesTheClaimBack) {
  ScopedEnv python("AIRGAUGE_PYTHON", "/nonexistent/python3");
  ScopedEnv site("AIRGAUGE_SITE_PACKAGES", "/nonexistent");
  Fetch f;
  auto r = f.run_to_end();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rfind("Could not start the bundled helper: ", 0), 0u) << *r;
  EXPECT_FALSE(f.state->fetch_running.load());
  EXPECT_TRUE(f.events().empty());
}

}  // namespace
}  // namespace airgauge::testing
