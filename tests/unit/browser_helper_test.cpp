// The test-browser helper's command line, its link flags and the one-shot runs behind browser_status
// and browser_set_pref, against the scripted fake helper.
#include "browser/browser_helper.h"
#include "browser_support.h"
#include <fmt/format.h>

#include "shell/dispatcher.h"

namespace airgauge::testing {
namespace {

using V = std::vector<std::string>;
using ordered = nlohmann::ordered_json;
using Answer = std::variant<ordered, std::string>;

TEST(BrowserHelperFlags, NumbersAreShortestRoundTripTextWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {12.5, "12.5"}, {640.0, "640"}, {640, "640"}, {0.1, "0.1"}, {-3, "-3"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {123456789.125, "123456789.125"}, {0.30000000000000004, "0.30000000000000004"}};
  for (auto [value, text] : cases) EXPECT_EQ(format_helper_number(value), text) << value;
}

TEST(BrowserHelperFlags, MapsLinkFactsInTheirFixedOrder) {
  struct Case {
    std::optional<LinkArgs> link;
    bool manual;
    MeteredState metered;
    V flags;
  };
  const Case cases[] = {
      {std::nullopt, false, MeteredState::Unknown, {"--metered", "unknown"}},
      {std::nullopt, true, MeteredState::Metered, {"--metered", "yes", "--now"}},
      {LinkArgs{640.0, 0.1, std::string(""), false}, false, MeteredState::NotMetered,
       {"--dl-mbps", "640", "--rtt-ms", "0.1", "--metered", "no"}},
      {LinkArgs{12.5, -3, std::string("tcp"), true}, true, MeteredState::Unknown,
       {"--dl-mbps", "12.5", "--rtt-ms", "-3", "--rtt-source", "tcp", "--icmp-proxied", "--metered", "unknown", "--now"}},
      {LinkArgs{}, false, MeteredState::NotMetered, {"--metered", "no"}},
  };
  for (const auto& c : cases) EXPECT_EQ(link_args_to_flags(c.link, c.manual, c.metered), c.flags);
}

TEST(BrowserHelperFlags, PageFormsOfLinkDecodeAlikeAndBadOnesAreRefused) {
  const CommandSpec* spec = find_command("browser_ensure");
  ASSERT_NE(spec, nullptr);
  auto flags = [&](const json& payload) {
    auto decoded = decode_args(*spec, payload, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<Args>(decoded)) << std::get<std::string>(decoded);
    return link_args_to_flags(link_args_arg(std::get<Args>(decoded), "link"), false, MeteredState::Unknown);
  };
  EXPECT_EQ(flags({{"link", {12.5, nullptr, nullptr, true}}}),
            flags({{"link", {{"dl_mbps", 12.5}, {"icmp_proxied", true}, {"geo_like", false}}}}));
  EXPECT_EQ(flags({{"link", nullptr}}), (V{"--metered", "unknown"}));
  EXPECT_EQ(flags(json::object()), (V{"--metered", "unknown"}));
  for (const json& bad : {json{{"link", {1, 2, 3}}}, json{{"link", {{"dl_mbps", "12"}}}}, json{{"link", 5}},
                          json{{"link", {{"icmp_proxied", 1}}}}, json{{"link", nullptr}, {"manual", "yes"}}}) {
    auto decoded = decode_args(*spec, bad, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << bad.dump();
    EXPECT_EQ(std::get<std::string>(decoded).rfind("invalid args `", 0), 0u) << std::get<std::string>(decoded);
  }
}

TEST(BrowserHelperOnce, RunsTheManagementToolWithItsEnvironment) {
  FakeHelper helper(std::vector<json>{out(json{{"pref", "never"}})});
  ScopedEnv channel("AG_INSTALL_CHANNEL", "direct");
  auto r = run(browser_status());
  ASSERT_TRUE(std::holds_alternative<ordered>(r)) << std::get<std::string>(r);
  EXPECT_EQ(std::get<ordered>(r), (ordered{{"pref", "never"}}));
  EXPECT_EQ(helper.argv(), (json{"browser", "--json", "status"}));
  json env = helper.env();
  EXPECT_EQ(env.value("AG_BROWSER_EXTERNAL_FETCHER", ""), "bootstrap");
  EXPECT_FALSE(env.contains("AG_INSTALL_CHANNEL"));
  EXPECT_EQ(env.value("PYTHONUNBUFFERED", ""), "1");
  EXPECT_EQ(env.value("PYTHONUTF8", ""), "1");
  EXPECT_EQ(env.value("PYTHONPATH", ""), (std::filesystem::path(build::kSourceDir) / "tests/fake_tool/helper").string());
  EXPECT_EQ(helper.stdin_name(), "/dev/null");
}

TEST(BrowserHelperOnce, TakesTheFirstJsonLineWhateverTheExitCode) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    int exit_code;
    Answer expected;
  };
  const Case cases[] = {
      {"warning first", {out("warning: slow disk"), out(json{{"pref", "automatic"}})}, 0, ordered{{"pref", "automatic"}}},
      {"two lines", {out(json{{"n", 1}}), out(json{{"n", 2}})}, 0, ordered{{"n", 1}}},
      {"exit 1", {out(json{{"ok", false}})}, 1, ordered{{"ok", false}}},
      {"a number", {out("42"), out(json{{"n", 1}})}, 0, ordered(42)},
      {"crlf and blanks", {out(""), out("  \"text\"  \r")}, 0, ordered("text")},
      // Unchanged for the page, the order of its members included.
      {"member order", {out(R"({"state":"installed","pref":"never","ok":true,"detail":{"z":1,"a":2}})")}, 0,
       ordered::parse(R"({"state":"installed","pref":"never","ok":true,"detail":{"z":1,"a":2}})")},
      {"exit 2", {out(json{{"ok", true}})}, 2, std::string(kHelperTooOld)},
  };
  for (const auto& c : cases) {
    FakeHelper helper(c.steps, c.exit_code);
    EXPECT_EQ(run(browser_status()), c.expected) << c.name;
  }
}

TEST(BrowserHelperOnce, NoJsonIsAnErrorWithTheWholeStderrLogged) {
  FakeHelper helper({{{"err", "Traceback (most recent call last):"}}, {{"err", "  boom"}}, out("not json")});
  LogCapture log;
  EXPECT_EQ(run(browser_status()), (Answer(std::string("The bundled helper returned no result."))));
  EXPECT_NE(log.text().find("WARN  [Browser] broker emitted no JSON for [\"status\"]; stderr: Traceback (most recent "
                            "call last):\n  boom\n"),
            std::string::npos)
      << log.text();
}

TEST(BrowserHelperOnce, AHelperThatHangsIsKilledAtTheLimit) {
  FakeHelper helper({{{"setsid_sleep", true}}, {{"sleep", 60}}});
  LogCapture log;
  auto r = run(run_browser_helper_once({"set-pref", "a\"b"}, 8s));  // room for a slow start under load
  EXPECT_EQ(r, (Answer(std::string("The bundled helper timed out."))));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(helper.pid()))) << "ended and reaped, not left a zombie";
  EXPECT_NE(log.text().find("WARN  [Browser] broker timed out after 45s for [\"set-pref\", \"a\\\"b\"] — child killed on drop"),
            std::string::npos)
      << log.text();
  if (auto g = helper.grandchild()) ::kill(*g, SIGKILL);  // not in a job slot: a one-shot run has none
}

TEST(BrowserHelperOnce, AnUnknownPreferenceStartsNoChild) {
  FakeHelper helper(std::vector<json>{out(json{{"ok", true}})});
  for (const char* bad : {"Never", "", "sometimes"})
    EXPECT_EQ(run(browser_set_pref(bad)), (Answer(fmt::format("unknown preference: {}", bad))));
  EXPECT_FALSE(helper.started());
  EXPECT_EQ(run(browser_set_pref("never")), (Answer(ordered{{"ok", true}})));
  EXPECT_EQ(helper.argv(), (json{"browser", "--json", "set-pref", "never"}));
}

TEST(BrowserHelperOnce, AMissingRuntimeIsTheResolversText) {
  ScopedEnv python("AIRGAUGE_PYTHON", "/nonexistent/python3");
  ScopedEnv site("AIRGAUGE_SITE_PACKAGES", "/nonexistent");
  auto r = run(browser_status());
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r).rfind("Could not run the bundled helper: ", 0), 0u) << std::get<std::string>(r);
}

}  // namespace
}  // namespace airgauge::testing
