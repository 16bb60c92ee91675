#include "diagnostics/sentinel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "diagnostics/reports.h"
#include "shell/app.h"
#include "base/folders.h"
#include "test_env.h"

using airgauge::check_previous_session;
using airgauge::parse_sentinel_boot_epoch;
using airgauge::parse_sentinel_pid;
using airgauge::testing::LogCapture;
using airgauge::testing::ProcessHome;
using airgauge::testing::ScopedEnv;
using airgauge::testing::slurp;
using airgauge::testing::spit;
using airgauge::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRunningLine =
    "INFO  [App] Session sentinel belongs to a running instance (pid 4242) \xe2\x80\x94 another copy is open, not a "
    "crash; leaving it in place";
constexpr const char* kRestartLine =
    "INFO  [App] Previous session ended with an OS shutdown/restart, not a crash \xe2\x80\x94 skipping report";
constexpr const char* kAbnormalLine =
    "WARN  [App] Previous session exited abnormally \xe2\x80\x94 saving diagnostic report";

// Log lines without their time stamp.
std::vector<std::string> entries(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    out.push_back(line.size() > 20 ? line.substr(20) : line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ---- reading the sentinel ----

TEST(SentinelParse, PidIsTheFirstValidPidLine) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"started: x\nboot_epoch: 5\npid: 42", 42u},
      {"pid:42", 42u},
      {"pid: +42", 42u},
      {"pid: abc\npid: 42", 42u},
      {"pid: 42\npid: 43", 42u},
      {"pid: 42\r\nboot_epoch: 1", 42u},
      {"pid:\t 42 \xc2\xa0\xe2\x80\x83", 42u},  // Unicode white space around the value
      {"pid: 4294967295", 4294967295u},
      {"pid: 4294967296", std::nullopt},
      {"pid: -5", std::nullopt},
      {"pid: -0", std::nullopt},
      {" pid: 42", std::nullopt},
      {"PID: 42", std::nullopt},
      {"xpid: 42", std::nullopt},
      {"pid : 42", std::nullopt},
      {"pid: 4 2", std::nullopt},
      {"pid: ++42", std::nullopt},
      {"pid: +", std::nullopt},
      {"pid: 0x2a", std::nullopt},
      {"pid: 42abc", std::nullopt},
      {"pid:", std::nullopt},
      {"", std::nullopt},
      {"started: 2026-03-07T14:05:09+00:00\nboot_epoch: 1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_sentinel_pid(text), want) << text;
}

TEST(SentinelParse, BootEpochIsSignedAndSkipsBadLines) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"boot_epoch: 1749996400", 1749996400},
      {"boot_epoch: -12", -12},
      {"boot_epoch: +12", 12},
      {"boot_epoch:\n boot_epoch: 3\nboot_epoch: x\nboot_epoch: 7", 7},
      {"boot_epoch: 9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"boot_epoch: -9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"boot_epoch: 9223372036854775808", std::nullopt},
      {"boot_epoch: +-1", std::nullopt},
      {"boot_epoch: 1.5", std::nullopt},
      {"boot-epoch: 1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_sentinel_boot_epoch(text), want) << text;
}

TEST(SentinelPaths, ExecutableComparisonKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/Airgauge/bin/airgauge", "\\opt\\airgauge\\bin\\airgauge"},
      {"\\\\?\\C:\\Program Files\\Airgauge.exe", "c:\\program files\\airgauge.exe"},
      {"C:/Program Files/AIRGAUGE.EXE", "c:\\program files\\airgauge.exe"},
      {"\\\\?/x", "\\\\?\\x"},  // only the exact four-character prefix is removed
      {"/home/\xc3\x84NDERUNG/a", "\\home\\\xc3\xa4nderung\\a"},  // full Unicode lower-casing
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(airgauge::normalize_exe_path(in), want) << in;
}

TEST(SentinelPaths, CanonicalizeResolvesLinksAndKeepsWhatItCannot) {
  TempDir tmp;
  spit(tmp.path() / "target", "x");
  fs::create_symlink(tmp.path() / "target", tmp.path() / "link");
  EXPECT_EQ(airgauge::canonicalize_or_keep(tmp.path() / "." / "link"), fs::canonical(tmp.path() / "target"));
  EXPECT_EQ(airgauge::canonicalize_or_keep("no/such/file"), fs::path("no/such/file"));
}

// ---- judging the previous session ----

struct FakeProbe : airgauge::ProcessProbe {
  uint32_t pid = 1000;
  std::map<uint32_t, std::string> running;
  std::optional<std::string> own = std::string("/opt/airgauge/bin/airgauge");
  uint64_t up_ms = 3'600'999;  // 3600 whole seconds
  int64_t now = 1'750'000'000;
  mutable std::vector<uint32_t> asked;

  int64_t boot() const { return now - 3600; }
  uint32_t current_pid() const override { return pid; }
  std::optional<std::string> executable_of(uint32_t p) const override {
    asked.push_back(p);
    auto it = running.find(p);
    if (it == running.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> own_executable() const override { return own; }
  uint64_t uptime_ms() const override { return up_ms; }
  int64_t unix_seconds_now() const override { return now; }
};

class SentinelCheck : public ::testing::Test {
 protected:
  SentinelCheck() : profile_("USERPROFILE", std::nullopt), home_env_("HOME", home_.path().string()) {}

  fs::path data() const { return home_.path() / ".airgauge"; }
  fs::path sentinel() const { return airgauge::sentinel_path(); }
  fs::path log_path() const { return data() / "logs" / "windows-app.log"; }
  void write_sentinel(const std::string& text) {
    fs::create_directories(sentinel().parent_path());
    spit(sentinel(), text);
  }
  std::string sentinel_for(uint32_t pid, int64_t boot) const {
    return "started: 2026-03-07T13:05:09.5+00:00\nboot_epoch: " + std::to_string(boot) + "\npid: " +
           std::to_string(pid);
  }
  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data() / "pending_diagnostics", ec)) out.push_back(e.path());
    return out;
  }
  nlohmann::json only_report() const {
    auto files = reports();
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return nullptr;
    return nlohmann::json::parse(slurp(files[0]));
  }

  TempDir home_;
  ScopedEnv profile_;
  ScopedEnv home_env_;
  FakeProbe probe_;
};

TEST_F(SentinelCheck, PathIsUnderTheHome) {
  EXPECT_EQ(sentinel(), home_.path() / ".airgauge" / "windows_abnormal_exit");
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(airgauge::sentinel_path(), fs::path(".airgauge/windows_abnormal_exit"));
}

TEST_F(SentinelCheck, NoSentinelIsNoVerdict) {
  LogCapture log;
  EXPECT_FALSE(check_previous_session(sentinel(), probe_));
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(fs::exists(data() / "pending_diagnostics"));
  EXPECT_TRUE(probe_.asked.empty());
}

TEST_F(SentinelCheck, SentinelOfARunningCopyIsLeftAlone) {
  const std::string text = sentinel_for(4242, probe_.boot() - 1000);
  write_sentinel(text);
  probe_.running[4242] = "/OPT/airgauge/bin/Airgauge";
  LogCapture log;
  EXPECT_TRUE(check_previous_session(sentinel(), probe_));
  EXPECT_EQ(slurp(sentinel()), text);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(entries(log.text()), std::vector<std::string>{kRunningLine});
}

struct NotOwnedCase {
  const char* name;
  uint32_t sentinel_pid;
  std::map<uint32_t, std::string> running;
  bool own_known;
  std::vector<uint32_t> expected_asked;
};

TEST_F(SentinelCheck, OnlyALiveProcessOfThisProgramOwnsTheSentinel) {
  const NotOwnedCase cases[] = {
      {"process gone", 4242, {}, true, {4242}},
      {"pid reused by another program", 4242, {{4242, "/usr/bin/vim"}}, true, {4242}},
      {"executable path unknown", 4242, {{4242, ""}}, true, {4242}},
      {"own executable unknown", 4242, {{4242, "/opt/airgauge/bin/airgauge"}}, false, {}},
      {"sentinel names this process", 1000, {{1000, "/opt/airgauge/bin/airgauge"}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    write_sentinel(sentinel_for(c.sentinel_pid, probe_.boot()));
    FakeProbe probe;
    probe.running = c.running;
    if (!c.own_known) probe.own.reset();
    LogCapture log;
    EXPECT_FALSE(check_previous_session(sentinel(), probe));
    EXPECT_EQ(probe.asked, c.expected_asked);
    // Same boot, so the boot test finds an abnormal exit.
    EXPECT_FALSE(fs::exists(sentinel()));
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_NE(log.text().find(kAbnormalLine), std::string::npos);
  }
}

struct BootCase {
  const char* name;
  std::string boot_line;
  bool restart;
};

TEST_F(SentinelCheck, BootTestSeparatesRestartsFromCrashes) {
  const int64_t boot = probe_.boot();
  const BootCase cases[] = {
      {"21 s apart", "boot_epoch: " + std::to_string(boot - 21), true},
      {"20 s apart", "boot_epoch: " + std::to_string(boot - 20), false},
      {"same boot", "boot_epoch: " + std::to_string(boot), false},
      {"days apart", "boot_epoch: " + std::to_string(boot - 86400 * 3), true},
      {"clock went backwards", "boot_epoch: " + std::to_string(boot + 500), false},
      {"no boot_epoch", "", false},
      {"unparsable boot_epoch", "boot_epoch: yesterday", false},
      {"far past", "boot_epoch: -9223372036854775808", true},
      {"far future", "boot_epoch: 9223372036854775807", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    write_sentinel("started: 2026-03-07T13:05:09+00:00\n" + c.boot_line + "\npid: 31337");
    LogCapture log;
    EXPECT_FALSE(check_previous_session(sentinel(), probe_));
    EXPECT_FALSE(fs::exists(sentinel()));
    const auto lines = entries(log.text());
    if (c.restart) {
      EXPECT_EQ(lines, std::vector<std::string>{kRestartLine});
      EXPECT_TRUE(reports().empty());
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], kAbnormalLine);
      EXPECT_EQ(reports().size(), 1u);
    }
  }
}

TEST_F(SentinelCheck, AbnormalExitReportContents) {
  ScopedEnv os("OS", "Windows_NT");
  const std::string home = home_.path().string();
  const std::string text = "started: 2026-03-07T13:05:09+00:00\nboot_epoch: " + std::to_string(probe_.boot()) +
                           "\npid: 31337\nexe: " + home + "/bin/airgauge";
  write_sentinel(text);
  fs::create_directories(log_path().parent_path());
  std::string older, current;
  for (int i = 0; i < 150; ++i) older += "old " + std::to_string(i) + "\n";
  for (int i = 0; i < 100; ++i) current += "new " + std::to_string(i) + " " + home + "/x\n";
  spit(log_path().string() + ".1", older);
  spit(log_path(), current);

  LogCapture log;
  const auto before = std::chrono::system_clock::now();
  EXPECT_FALSE(check_previous_session(sentinel(), probe_));
  EXPECT_FALSE(fs::exists(sentinel()));

  const auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  const fs::path file = files[0];
  EXPECT_TRUE(airgauge::testing::match_whole(file.filename().string(), R"(\d{8}T\d{6}Z_error_windows\.json)"))
      << file;
  const std::string stamp = file.filename().string().substr(0, 16);
  EXPECT_TRUE(stamp == airgauge::utc_stamp(before) || stamp == airgauge::utc_stamp(std::chrono::system_clock::now()));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  const std::string raw = slurp(file);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.front(), '{');
  EXPECT_EQ(raw.back(), '}');
  EXPECT_EQ(raw.substr(0, 28), "{\n  \"app_version\": \"1.0.21\",");

  const auto report = nlohmann::json::parse(raw);
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  std::vector<size_t> positions;
  for (const auto& k : keys) positions.push_back(raw.find("\"" + k + "\":"));
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "log_tail", "os_version", "platform", "sentinel",
                                            "timestamp", "version"}));
  EXPECT_EQ(report["app_version"], "1.0.21");
  EXPECT_EQ(report["os_version"], "Windows Windows_NT");
  EXPECT_EQ(report["platform"], "windows");
  EXPECT_EQ(report["version"], 1);
  EXPECT_TRUE(report["version"].is_number_integer());
  EXPECT_EQ(report["sentinel"], airgauge::redact_path(text, home));
  EXPECT_NE(report["sentinel"].get<std::string>().find("exe: ~/bin/airgauge"), std::string::npos);
  EXPECT_TRUE(airgauge::testing::match_whole(report["timestamp"].get<std::string>(),
                          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"))
      << report["timestamp"];

  std::string tail;
  for (int i = 50; i < 150; ++i) tail += "old " + std::to_string(i) + "\n";
  for (int i = 0; i < 100; ++i) tail += "new " + std::to_string(i) + " ~/x" + (i < 99 ? "\n" : "");
  EXPECT_EQ(report["log_tail"], tail);

  const auto lines = entries(log.text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kAbnormalLine);
  EXPECT_EQ(lines[1], "INFO  [Diagnostics] Saved crash report: " + file.string());
}

struct TailCase {
  const char* name;
  std::optional<std::string> rotated;  // windows-app.log.1
  std::optional<std::string> current;  // windows-app.log
  std::string tail;
};

TEST_F(SentinelCheck, LogTailTakesTheLastLinesOfBothFiles) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += std::to_string(i) + "\n";
  std::string last200;
  for (int i = 100; i < 300; ++i) last200 += std::to_string(i) + (i < 299 ? "\n" : "");
  const TailCase cases[] = {
      {"no log files", std::nullopt, std::nullopt, ""},
      {"current only, CRLF", std::nullopt, "a\r\nb\r\n\r\nc", "a\nb\n\nc"},
      {"rotated only", "a\nb\n", std::nullopt, "a\nb"},
      {"rotated not UTF-8", "bad \xff line\n", "ok\n", "ok"},
      {"current not UTF-8", "a\n", "b\xc3\x28\n", "a"},
      {"more than 200 in one file", std::nullopt, many, last200},
      {"empty files", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    write_sentinel("pid: 31337");
    fs::create_directories(log_path().parent_path());
    if (c.rotated) spit(log_path().string() + ".1", *c.rotated);
    if (c.current) spit(log_path(), *c.current);
    EXPECT_FALSE(check_previous_session(sentinel(), probe_));
    EXPECT_EQ(only_report()["log_tail"], c.tail);
  }
}

TEST_F(SentinelCheck, FailedReportWriteStillRemovesTheSentinel) {
  write_sentinel("pid: 31337");
  spit(data() / "pending_diagnostics", "a file where the folder should be");
  LogCapture log;
  EXPECT_FALSE(check_previous_session(sentinel(), probe_));
  EXPECT_FALSE(fs::exists(sentinel()));
  EXPECT_EQ(entries(log.text()), std::vector<std::string>{kAbnormalLine});
}

TEST_F(SentinelCheck, UnreadableSentinelCountsAsEmpty) {
  fs::create_directories(sentinel());  // exists, but cannot be read as a file
  EXPECT_FALSE(check_previous_session(sentinel(), probe_));
  const auto report = only_report();
  EXPECT_EQ(report["sentinel"], "");
}

TEST(SentinelCheckProcess, TailEndsWithThisSessionsWarning) {
  // The process-wide log lives under the process's home, so this check reads it back.
  ASSERT_EQ(airgauge::home_dir(), ProcessHome::path());
  const fs::path sentinel = airgauge::sentinel_path();
  spit(sentinel, "pid: 31337");
  spit(ProcessHome::log_path().string() + ".1", "from the rotated file\n");
  // What the other tests logged before would push the rotated file out of the 200-line tail.
  airgauge::log_flush();
  fs::resize_file(ProcessHome::log_path(), 0);
  airgauge::log_info("App", "Airgauge 1.0.21 starting");
  // Other tests of the same process may have left reports of their own.
  const fs::path dir = ProcessHome::path() / ".airgauge" / "pending_diagnostics";
  fs::remove_all(dir);
  FakeProbe probe;
  EXPECT_FALSE(check_previous_session(sentinel, probe));
  ASSERT_TRUE(fs::is_directory(dir));
  std::vector<fs::path> files(fs::directory_iterator(dir), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1u);
  const std::string tail = nlohmann::json::parse(slurp(files[0]))["log_tail"];
  fs::remove_all(dir);
  fs::remove(ProcessHome::log_path().string() + ".1");
  EXPECT_EQ(tail.rfind("from the rotated file\n", 0), 0u) << tail;
  const auto lines = entries(tail);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "INFO  [App] Airgauge 1.0.21 starting");
  EXPECT_EQ(lines.back(), kAbnormalLine);
}

// The real probe, against a child of this process.
TEST(SentinelProbe, RecognisesALiveCopyOfThisProgramOnly) {
  const airgauge::ProcessProbe probe;
  EXPECT_EQ(probe.current_pid(), static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(probe.own_executable().has_value());
  EXPECT_EQ(probe.executable_of(probe.current_pid()), probe.own_executable());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(probe.executable_of(static_cast<uint32_t>(child)), probe.own_executable());
  {
    TempDir home;
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv home_env("HOME", home.path().string());
    fs::create_directories(home.path() / ".airgauge");
    const std::string text = "pid: " + std::to_string(child);
    spit(airgauge::sentinel_path(), text);
    EXPECT_TRUE(check_previous_session(airgauge::sentinel_path()));
    EXPECT_EQ(slurp(airgauge::sentinel_path()), text);

    // Once the child is a zombie it no longer counts.
    ::kill(child, SIGKILL);
    for (int i = 0; i < 200; ++i) {
      const std::string stat = slurp("/proc/" + std::to_string(child) + "/stat");
      const size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(probe.executable_of(static_cast<uint32_t>(child)), std::nullopt);
    EXPECT_FALSE(check_previous_session(airgauge::sentinel_path()));
    EXPECT_FALSE(fs::exists(airgauge::sentinel_path()));
  }
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(probe.executable_of(static_cast<uint32_t>(child)), std::nullopt);
}

// ---- clearing and writing ----

TEST(SentinelClear, LeavesOnlyAnotherProcesssSentinel) {
  TempDir home;
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home_env("HOME", home.path().string());
  airgauge::clear_session_sentinel();  // no file: nothing happens
  fs::create_directories(home.path() / ".airgauge");
  const std::pair<std::string, bool> cases[] = {
      {"pid: " + std::to_string(::getpid()), false},
      {"started: x\nboot_epoch: 1\npid: " + std::to_string(::getpid() + 1), true},
      {"pid: not-a-number", false},
      {"", false},
  };
  for (const auto& [text, kept] : cases) {
    spit(airgauge::sentinel_path(), text);
    LogCapture log;
    airgauge::clear_session_sentinel();
    EXPECT_EQ(fs::exists(airgauge::sentinel_path()), kept) << text;
    EXPECT_EQ(log.text(), "");
  }
}

TEST(SentinelText, ThreeLinesTheReaderUnderstands) {
  const int64_t before = airgauge::unix_seconds_now() - static_cast<int64_t>(airgauge::uptime_ms() / 1000);
  const std::string text = airgauge::sentinel_text();
  const int64_t after = airgauge::unix_seconds_now() - static_cast<int64_t>(airgauge::uptime_ms() / 1000);
  const auto m = airgauge::testing::match_whole(text, R"(started: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\n)"
                                   R"(boot_epoch: (-?\d+)\npid: (\d+))");
  ASSERT_TRUE(m) << text;
  EXPECT_EQ(std::stoul((*m)[3]), static_cast<unsigned long>(::getpid()));
  EXPECT_EQ(parse_sentinel_pid(text), static_cast<uint32_t>(::getpid()));
  const auto boot = parse_sentinel_boot_epoch(text);
  ASSERT_TRUE(boot);
  EXPECT_GE(*boot, std::min(before, after) - 1);
  EXPECT_LE(*boot, std::max(before, after) + 1);
}

// ---- time texts ----

TEST(Clock, Rfc3339UsesTheFewestExactFractionDigits) {
  using std::chrono::nanoseconds;
  const auto base = std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + 14h + 5min + 9s;
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "2026-03-07T14:05:09+00:00"},
      {500ms, "2026-03-07T14:05:09.500+00:00"},
      {1ms, "2026-03-07T14:05:09.001+00:00"},
      {120ms, "2026-03-07T14:05:09.120+00:00"},
      {1us, "2026-03-07T14:05:09.000001+00:00"},
      {123456us, "2026-03-07T14:05:09.123456+00:00"},
      {1ns, "2026-03-07T14:05:09.000000001+00:00"},
      {999999999ns, "2026-03-07T14:05:09.999999999+00:00"},
      {123456700ns, "2026-03-07T14:05:09.123456700+00:00"},
  };
  for (const auto& [frac, want] : cases)
    EXPECT_EQ(airgauge::rfc3339_utc(airgauge::SystemClock::time_point(
                  std::chrono::duration_cast<airgauge::SystemClock::duration>(base.time_since_epoch() + frac))),
              want);
  EXPECT_EQ(airgauge::rfc3339_utc(airgauge::SystemClock::time_point(-500ms)), "1969-12-31T23:59:59.500+00:00");
  EXPECT_EQ(airgauge::rfc3339_utc(airgauge::SystemClock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(Clock, UtcStampDropsTheFraction) {
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + 14h + 5min + 9s + 999ms;
  EXPECT_EQ(airgauge::utc_stamp(t), "20260307T140509Z");
  EXPECT_EQ(airgauge::utc_stamp(airgauge::SystemClock::time_point(-1ms)), "19691231T235959Z");
}

}  // namespace
