// The launch check against the scripted fake, the download progress reader, the error summaries and
// the older install's first step on a runtime without a package index.
#include "browser/chromium.h"
#include "browser_support.h"

namespace airgauge::testing {
namespace {

TEST(CheckChromium, TrueOnlyForAPrintedOne) {
  struct Case {
    json check;
    bool expected;
  };
  const Case cases[] = {
      {{{"stdout", " 1 \n"}}, true},       {{{"stdout", "1"}, {"exit", 3}}, true}, {{{"stdout", "11"}}, false},
      {{{"stdout", "ok\n"}}, false},       {{{"stdout", ""}, {"exit", 1}}, false},
  };
  for (const auto& c : cases) {
    FakeHelper fake(std::vector<json>{});
    fake.check(c.check);
    auto r = run(check_chromium());
    ASSERT_TRUE(std::holds_alternative<bool>(r)) << std::get<std::string>(r);
    EXPECT_EQ(std::get<bool>(r), c.expected) << c.check.dump();
  }
}

TEST(CheckChromium, AHangingCheckIsEndedAndGivesFalse) {
  FakeHelper fake(std::vector<json>{});
  fake.check({{"stdout", "1"}, {"sleep", 60}});
  LogCapture log;
  ChromiumTimings t;
  t.check = 6s;  // room for a slow start under load
  auto r = run(check_chromium(t));
  ASSERT_TRUE(std::holds_alternative<bool>(r));
  EXPECT_FALSE(std::get<bool>(r)) << "a late 1 does not count";
  const pid_t pid = static_cast<pid_t>(std::stol(slurp(fake.dir() / "check_pid")));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "ended and reaped, not left a zombie";
  EXPECT_NE(log.text().find("INFO  [Chromium] verify_chromium_launch timed out after 20s — child killed on drop"),
            std::string::npos);
}

TEST(ChromiumInstallProgress, CountsDownloadsAndReadsThePercent) {
  struct Step {
    const char* line;
    std::optional<uint32_t> percent;
    const char* status;
  };
  const std::vector<std::vector<Step>> runs = {
      {{"|■■■■      |   5% of 150 MiB", 5, "(1/3) Downloading video test components…"},
       {"Downloading Chromium 131 from https://example.invalid/a.zip", std::nullopt, nullptr},
       {"|■■■■■■■■  |  45% of 150 MiB", 45, "(1/3) No login needed — we measure what viewers see…"},
       {"| 60% of 150 MiB", 60, "(1/3) A lightweight browser plays a YouTube clip…"},
       {"Downloading FFMPEG", std::nullopt, nullptr},
       {"10% of 2 MiB", 10, "(2/3) YouTube Stats for Nerds, captured automatically…"},
       {"Downloading Headless", std::nullopt, nullptr},
       {"79% of 90 MiB", 79, "(3/3) You'll see real video quality, not just speed tests…"},
       {"80% of 90 MiB", 80, "(3/3) Almost there…"},
       {"Downloading again", std::nullopt, nullptr},
       {"99% of 1 MiB", 99, "(4/3) You'll see real video quality, not just speed tests…"}},
      {{"45 % of 150 MiB", std::nullopt, nullptr},
       {"4x% of 1", std::nullopt, nullptr},
       {"99999999999% of 1", std::nullopt, nullptr},
       {"no percent here", std::nullopt, nullptr}},
  };
  for (const auto& steps : runs) {
    ChromiumProgressParser parser;
    for (const auto& s : steps) {
      auto p = parser.line(s.line);
      ASSERT_EQ(p.has_value(), s.percent.has_value()) << s.line;
      if (!p) continue;
      EXPECT_EQ(p->percent, *s.percent) << s.line;
      EXPECT_EQ(p->status, s.status) << s.line;
    }
  }
}

TEST(ChromiumInstallErrors, SummariesKeepTheLinesThatCarryInformation) {
  const std::vector<std::string> trace = {"node:internal/x:1",    "    at Object.<anonymous> (cli.js:1)", "^",
                                          "Error: EACCES denied", "  while writing /x",                   "",
                                          "    at next (y.js:2)", "Node.js v20.1.0",                      "third",
                                          "fourth"};
  EXPECT_EQ(first_error_lines(trace), "Error: EACCES denied | while writing /x | third");
  EXPECT_EQ(first_error_lines({"  one  ", "two", "three", "four"}), "one | two | three");
  EXPECT_EQ(first_error_lines({"", "   ", "^"}), "");
  EXPECT_EQ(pip_error_summary("a\n\n b \r\nc\nd\n  \n"), " b  | c | d");
}

TEST(ChromiumInstall, FailsHonestlyWhenNoPackageCanBeHad) {
  TempDir site;
  ScopedEnv python("AIRGAUGE_PYTHON", system_python());
  ScopedEnv sp("AIRGAUGE_SITE_PACKAGES", site.path().string());
  auto sink = std::make_shared<RecordingSink>();
  auto r = run(install_chromium([sink](const std::string& c, const json& p) { sink->emit(c, p); }));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rfind("Failed to install playwright: ", 0), 0u) << *r;
  auto progress = sink->of("chromium-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload, (json{{"status", "Installing YouTube testing support…"}, {"percent", 0}}));
  EXPECT_TRUE(std::filesystem::is_empty(site.path())) << "nothing was installed";
}

}  // namespace
}  // namespace airgauge::testing
