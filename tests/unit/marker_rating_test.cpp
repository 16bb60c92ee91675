// The marker runner's queue and the rating command line, with shell scripts for the interpreter.
#include <gtest/gtest.h>

#include "store/consent.h"
#include "store/marker_runner.h"
#include "store/rating.h"
#include "upload_support.h"

namespace airgauge::testing {
namespace {

// Counts matches that don't overlap, since the search resumes after each hit: "aa" occurs twice in
// "aaaa". The searched text must not be empty, or the position would never advance.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

TEST(MarkerRunner, ThreeRequestsDuringADrainGiveTwoChildrenAndTheLastWins) {
  // Each child appends its arguments to a file, then takes a moment.
  ScriptPython python("echo \"$*\" >> \"$AIRGAUGE_SITE_PACKAGES/runs\"\nsleep 0.6");
  auto state = std::make_shared<MarkerRunnerState>();
  LogCapture log;
  // The first request starts a child at once, and its sleep keeps the runner busy for the next
  // three. Those collapse into one pending run: "second" sets off, "third" has no setting and
  // leaves it, "fourth" sets off again and supplies the reason that is logged.
  request_marker_drain(state, {"first", true});
  request_marker_drain(state, {"second", false});
  request_marker_drain(state, {"third", std::nullopt});  // no setting: never displaces one that has
  request_marker_drain(state, {"fourth", false});
  ASSERT_TRUE(eventually([&] { return runner_idle(state); }, 10s));
  const std::string runs = slurp(python.dir() / "runs");
  EXPECT_EQ(runs, "-m airgauge.manage markers --json --auto-upload on\n"
                  "-m airgauge.manage markers --json --auto-upload off\n");
  const std::string text = log.text();
  EXPECT_EQ(occurrences(text, "marker runner launched pid="), 2u);
  EXPECT_NE(text.find("auto-upload on (first)"), std::string::npos);
  EXPECT_NE(text.find("auto-upload off (fourth)"), std::string::npos);
  // "first" isn't in this list because it was launched directly and never queued.
  for (const char* r : {"second", "third", "fourth"})
    EXPECT_NE(text.find(std::string("marker runner busy; queued ") + r), std::string::npos) << r;
  EXPECT_EQ(occurrences(text, "INFO  [MarkerRunner] marker runner exited exit code: 0"), 2u);
}

TEST(MarkerRunner, UnsetSettingKeepsThePendingOneAndDrainModeHasNoPair) {
  ScriptPython python("echo \"$*\" >> \"$AIRGAUGE_SITE_PACKAGES/runs\"\nsleep 0.4");
  auto state = std::make_shared<MarkerRunnerState>();
  LogCapture log;
  // Neither request carries a setting, so the flag and its value are both left out of the command
  // line, and the log says "drain" instead of naming an auto-upload state.
  request_marker_drain(state, {"a", std::nullopt});
  request_marker_drain(state, {"b", std::nullopt});
  ASSERT_TRUE(eventually([&] { return runner_idle(state); }, 10s));
  EXPECT_EQ(slurp(python.dir() / "runs"), "-m airgauge.manage markers --json\n-m airgauge.manage markers --json\n");
  EXPECT_NE(log.text().find(" drain (a)"), std::string::npos);
}

TEST(MarkerRunner, FailuresAreLoggedAndTheNextRequestStillRuns) {
  {
    ScriptPython python("exit 2");
    auto state = std::make_shared<MarkerRunnerState>();
    LogCapture log;
    request_marker_drain(state, {"boom", false});
    // A failing exit is logged as a warning and not retried; the runner just becomes idle.
    ASSERT_TRUE(eventually([&] { return runner_idle(state); }));
    EXPECT_NE(log.text().find("WARN  [MarkerRunner] marker runner exited exit code: 2 (boom); a later trigger reconciles it"),
              std::string::npos);
  }
  MissingPython missing;
  auto state = std::make_shared<MarkerRunnerState>();
  LogCapture log;
  request_marker_drain(state, {"x", true});
  // The runner must become idle even though no child ever started; if it stayed busy, later
  // requests would wait for an exit that can't come.
  ASSERT_TRUE(eventually([&] { return runner_idle(state); }));
  EXPECT_NE(log.text().find("ERROR [MarkerRunner] marker runner failed to start: "), std::string::npos);
}

TEST(MarkerRunner, DrainDuringACaptureDoesNothing) {
  ScriptPython python("echo ran >> \"$AIRGAUGE_SITE_PACKAGES/runs\"");
  auto state = std::make_shared<MarkerRunnerState>();
  LogCapture log;
  drain_markers(true, state, "capture-complete");
  // There is no event to wait for when nothing should happen, so a fixed pause gives a wrongly
  // started child time to leave its file.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(python.dir() / "runs"));
  EXPECT_EQ(log.text().find("MarkerRunner"), std::string::npos);
  EXPECT_TRUE(runner_idle(state));
}

// The reason keeps visible ASCII only: spaces, tabs, 0x7f and bytes above it are dropped, while
// "~" and "!" stay. The result is cut to the given limit, here 40 of 50 characters.
TEST(MarkerRunner, ReasonAndExitStatusTexts) {
  const std::string fifty(50, 'r');
  const std::pair<std::string, std::string> reasons[] = {
      {"capture complete", "capturecomplete"}, {fifty, fifty.substr(0, 40)}, {"\xc3\xa9\xc3\xa8", ""},
      {"a\tb\x7f~!", "ab~!"}};
  for (const auto& [in, out] : reasons) EXPECT_EQ(sanitize_marker_reason(in, 40), out) << in;
  EXPECT_EQ(marker_exit_status_text(0), "exit code: 0");
  EXPECT_EQ(marker_exit_status_text(2), "exit code: 2");
  // Negative statuses are printed as 32-bit two's complement: 0x100000000 - 11 = 0xfffffff5.
  EXPECT_EQ(marker_exit_status_text(-11), "exit code: 0xfffffff5");
}

TEST(Rating, ArgumentsAndRefusals) {
  // An acceptable value of false is still a value and must appear as "--acceptable false"; only an
  // unset optional drops its flag.
  RatingArgs r{"ag-abc12", "submitted", 4, false, "wifi", std::nullopt, ""};
  auto args = build_rating_args(r);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(args));
  EXPECT_EQ(std::get<std::vector<std::string>>(args),
            (std::vector<std::string>{"-m", "airgauge.manage", "rating", "--json", "--capture-id", "ag-abc12",
                                      "--rating-state", "submitted", "--mos-acr", "4", "--acceptable", "false",
                                      "--link-class", "wifi"}));
  // -1 is passed on as a rating like any other number, not treated as unset. With the two
  // optionals cleared it becomes the last argument.
  r.mos_acr = -1;
  r.acceptable.reset();
  r.link_class.reset();
  EXPECT_EQ(std::get<std::vector<std::string>>(build_rating_args(r)).back(), "-1");
  r.modeled_mos = "3.8";
  r.rated_at = "2026-01-10T09:20:00.000Z";
  EXPECT_EQ(std::get<std::vector<std::string>>(build_rating_args(r)),
            (std::vector<std::string>{"-m", "airgauge.manage", "rating", "--json", "--capture-id", "ag-abc12",
                                      "--rating-state", "submitted", "--mos-acr", "-1", "--modeled-mos", "3.8",
                                      "--rated-at", "2026-01-10T09:20:00.000Z"}));

  // After "ag-" the id takes 5 to 11 lowercase letters or digits: 4 and 12 characters are refused
  // here, 5 and 11 are accepted. In the last row both fields are wrong and the id is reported, so
  // it is checked first.
  const std::pair<RatingArgs, std::string> refused[] = {
      {{"ag-abc1", "submitted"}, "invalid capture_id: ag-abc1"},
      {{"ag-abcdefghijkl", "submitted"}, "invalid capture_id: ag-abcdefghijkl"},
      {{"ag-abC12", "submitted"}, "invalid capture_id: ag-abC12"},
      {{"ag-ab_12", "submitted"}, "invalid capture_id: ag-ab_12"},
      {{"AG-abc12", "submitted"}, "invalid capture_id: AG-abc12"},
      {{"ag-../x1", "submitted"}, "invalid capture_id: ag-../x1"},
      {{"ag-abc12", "Submitted"}, "invalid rating_state: Submitted"},
      {{"bad", "Bad"}, "invalid capture_id: bad"},
  };
  for (const auto& [in, text] : refused) {
    auto out = build_rating_args(in);
    ASSERT_TRUE(std::holds_alternative<std::string>(out)) << text;
    EXPECT_EQ(std::get<std::string>(out), text);
  }
  EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(build_rating_args({"ag-abcdefghijk", "not_shown"})));
}

TEST(Rating, ChildLinesAreLoggedAndASpawnFailureIsTheError) {
  {
    // Sends blank, whitespace-only and real lines to standard output, a blank and a real one to
    // standard error, and then saves the child's environment for the check at the end.
    ScriptPython python("echo ''\necho '   '\necho delivered\necho '' >&2\necho oops >&2\nenv > \"$AIRGAUGE_SITE_PACKAGES/env\"");
    LogCapture log;
    // An empty result only means the child was started; its output arrives later through the log.
    EXPECT_EQ(submit_rating({"ag-abc12", "skipped"}), std::nullopt);
    // Standard output and standard error are read apart: wait for the last line of each.
    ASSERT_TRUE(eventually([&] {
      const std::string t = log.text();
      return t.find("[RatingStderr] oops") != std::string::npos && t.find("[RatingRunner] delivered") != std::string::npos;
    }));
    const std::string text = log.text();
    EXPECT_NE(text.find("INFO  [RatingRunner] delivering rating for ag-abc12 (state=skipped)"), std::string::npos);
    EXPECT_NE(text.find("INFO  [RatingRunner] delivered"), std::string::npos);
    // The two are the "delivering rating" announcement and "delivered".
    EXPECT_EQ(occurrences(text, "[RatingRunner] "), 2u);  // blank lines are not logged
    // Standard error is treated differently: its empty line is logged too, next to "oops".
    EXPECT_EQ(occurrences(text, "DEBUG [RatingStderr] "), 2u);
    // The script writes this file after its echoes, so it may not exist yet when the log lines
    // have arrived.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(python.dir() / "env"); }));
    EXPECT_EQ(slurp(python.dir() / "env").find("AG_INSTALL_CHANNEL"), std::string::npos);
  }
  MissingPython missing;
  LogCapture log;
  // A failed start is reported twice with the same text: returned to the caller and logged as an
  // error.
  auto error = submit_rating({"ag-abc12", "partial"});
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("Failed to spawn rating runner: "));
  EXPECT_NE(log.text().find("ERROR [RatingRunner] " + *error), std::string::npos);
}

}  // namespace
}  // namespace airgauge::testing
