/*
 * Drives the log writer against real files in a temporary folder and checks what ends up on disk:
 * entry format, appending, rotation, concurrent callers and the order of queued against direct
 * entries. A fixture names the live log and its numbered generations; each case seeds those files
 * as needed, writes entries, then reads them back with slurp and lines_of. A formatted entry
 * begins with a 19-character timestamp, so many checks skip that prefix and compare the rest. The
 * last case leaves the fixture and goes through the process-wide log functions under a LogCapture.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <time.h>

#include <ctime>
#include <set>
#include <thread>

#include "base/folders.h"
#include "test_env.h"

using airgauge::LogWriter;
using airgauge::testing::LogCapture;
using airgauge::testing::ProcessHome;
using airgauge::testing::ScopedEnv;
using airgauge::testing::slurp;
using airgauge::testing::spit;
using airgauge::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A final newline adds no empty element, but empty lines in between are kept: "a\n\nb\n" gives
// "a", "", "b". A tail without a newline is kept too, so a cut-off last entry still shows up in
// the counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Uses whatever zone the process has loaded, so a test that changes TZ must call tzset() before it
// relies on this.
std::string local_stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

class LogWriterTest : public ::testing::Test {
 protected:
  fs::path log_path() const { return tmp_.path() / "logs" / "windows-app.log"; }
  fs::path generation(int k) const { return log_path().string() + "." + std::to_string(k); }
  TempDir tmp_;
};

TEST_F(LogWriterTest, WritesOneLineInTheFixedFormatInLocalTime) {
  // A zone far from UTC shows that the stamp is local time.
  {
    // POSIX writes zone offsets with the sign reversed, so this zone is 5 hours 30 minutes ahead
    // of UTC: 12:00 UTC is stamped 17:30.
    ScopedEnv tz("TZ", "AGT-05:30");
    ::tzset();
    LogWriter writer(log_path());
    // The second may tick over during the write, so the stamp is compared with the time on both
    // sides of the call.
    const std::time_t before = std::time(nullptr);
    writer.write("INFO ", "App", "Clean shutdown");
    const std::time_t after = std::time(nullptr);
    const std::string text = slurp(log_path());
    // Must be fatal: on a text shorter than 19 characters the substr(19) below would throw.
    ASSERT_EQ(text.size(), 19u + std::string(" INFO  [App] Clean shutdown\n").size()) << text;
    EXPECT_EQ(text.substr(19), " INFO  [App] Clean shutdown\n");
    const std::string stamp = text.substr(0, 19);
    EXPECT_TRUE(stamp == local_stamp(before) || stamp == local_stamp(after)) << stamp;
  }
  ::tzset();
}

TEST_F(LogWriterTest, CreatesItsFolderAndAppendsToAnExistingLog) {
  fs::create_directories(log_path().parent_path());
  spit(log_path(), "earlier line\n");
  {
    // This writer ends before the next one opens the same file, so the test covers appending
    // across writers as well as to the seeded line.
    LogWriter writer(log_path());
    writer.write("WARN ", "Update", "first");
  }
  LogWriter again(log_path());
  // A newline inside a message is written as it is. The second half becomes a line without a
  // stamp, which makes four lines from one seeded line and two entries.
  again.write("ERROR", "Panic", "second\nspans two lines");
  const auto lines = lines_of(slurp(log_path()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(airgauge::testing::match_whole(lines[1], R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d WARN  \[Update\] first)"))
      << lines[1];
  EXPECT_TRUE(airgauge::testing::match_whole(lines[2], R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d ERROR \[Panic\] second)"))
      << lines[2];
  EXPECT_EQ(lines[3], "spans two lines");
}

TEST_F(LogWriterTest, UnwritableFolderDropsEntriesQuietly) {
  // With a regular file at this path the folder can't be created and the log can't be opened. The
  // write must swallow that, since an exception here would fail the test.
  spit(tmp_.path() / "logs", "a file where the folder should be");
  LogWriter writer(log_path());
  writer.write("INFO ", "App", "lost");
  EXPECT_FALSE(fs::exists(log_path()));
}

struct RotationCase {
  const char* name;
  std::set<int> generations_before;  // which of .1 to .4 exist; each holds "gen<k>"
  // The content expected afterwards in .1 to .4 ("" = missing); .1 always holds the old log.
  std::array<std::string, 4> after;
};

// One rotation moves each generation up by one and drops .4. With .1, .3 and .4 present, the old
// log goes to .1, gen1 to .2 and gen3 to .4, while .3 ends up missing because .2 was: a gap moves
// up instead of being closed.
TEST_F(LogWriterTest, RotationShiftsGenerationsAndCarriesGaps) {
  const RotationCase cases[] = {
      {"none", {}, {"old", "", "", ""}},
      {".1 to .3", {1, 2, 3}, {"old", "gen1", "gen2", "gen3"}},
      {"all four", {1, 2, 3, 4}, {"old", "gen1", "gen2", "gen3"}},
      {".2 missing", {1, 3, 4}, {"old", "gen1", "", "gen3"}},
      {"only .4", {4}, {"old", "", "", ""}},
  };
  // Three marker bytes plus filler add up to exactly kRotateBytes, the smallest size that triggers
  // a rotation.
  const std::string old_log = "old" + std::string(LogWriter::kRotateBytes - 3, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so generations left by the previous case would otherwise fill
    // gaps this one expects.
    fs::remove_all(log_path().parent_path());
    fs::create_directories(log_path().parent_path());
    for (int k : c.generations_before) spit(generation(k), "gen" + std::to_string(k));
    spit(log_path(), old_log);
    ASSERT_EQ(fs::file_size(log_path()), LogWriter::kRotateBytes);

    LogWriter writer(log_path());
    writer.write("INFO ", "App", "after rotation");
    const auto lines = lines_of(slurp(log_path()));
    // A single line shows that the rotation came before the write: the entry is in the new file,
    // not at the end of the old one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" INFO  [App] after rotation"), std::string::npos);
    for (int k = 1; k <= 4; ++k) {
      const std::string& want = c.after[k - 1];
      if (want.empty()) {
        EXPECT_FALSE(fs::exists(generation(k))) << k;
      } else if (k == 1) {
        // The table only says "old" for this slot; the full content is compared, so a truncated
        // move would be noticed.
        EXPECT_EQ(slurp(generation(k)), old_log);
      } else {
        EXPECT_EQ(slurp(generation(k)), want) << k;
      }
    }
  }
}

TEST_F(LogWriterTest, RotatesAtOneMillionBytesNotBelow) {
  constexpr uintmax_t kMillion = 1'000'000;  // the size as written, not the program's constant
  fs::create_directories(log_path().parent_path());
  // Exactly a million bytes: rotated before the next entry, which starts the new file.
  spit(log_path(), std::string(kMillion, 'm'));
  {
    LogWriter writer(log_path());
    writer.write("INFO ", "App", "first after a full file");
  }
  ASSERT_TRUE(fs::exists(generation(1)));
  EXPECT_EQ(slurp(generation(1)), std::string(kMillion, 'm'));
  const auto fresh = lines_of(slurp(log_path()));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("first after a full file"), std::string::npos);

  // One byte less: the entry goes into the same file, and the one after it rotates.
  fs::remove_all(log_path().parent_path());
  fs::create_directories(log_path().parent_path());
  spit(log_path(), std::string(kMillion - 1, 'x'));
  LogWriter writer(log_path());
  // The size is tested before the entry is added: 999,999 is still below the limit, so the file
  // may grow past it by this entry. The next write then finds it over the limit and rotates.
  writer.write("INFO ", "App", "goes over");
  EXPECT_FALSE(fs::exists(generation(1)));
  EXPECT_GT(fs::file_size(log_path()), kMillion);
  writer.write("INFO ", "App", "first of the new file");
  ASSERT_TRUE(fs::exists(generation(1)));
  EXPECT_EQ(lines_of(slurp(log_path())).size(), 1u);
  const auto old_lines = lines_of(slurp(generation(1)));
  // The seeded bytes have no newline, so the entry needn't start a line of its own; the check
  // searches within the last line.
  EXPECT_NE(old_lines.back().find("goes over"), std::string::npos);
}

TEST_F(LogWriterTest, ConcurrentWritersAcrossRotationsKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  const std::string padding(1500, 'p');  // about 3 MB in all: several rotations, within five files
  {
    LogWriter writer(log_path());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i)
          writer.write("DEBUG", "T" + std::to_string(t), std::to_string(i) + ":" + padding + ":end");
      });
    // The threads hold a reference to the writer, so they must be joined before the block destroys
    // it.
    for (auto& th : threads) th.join();
  }
  // Two generations prove at least two rotations happened while the threads were writing.
  ASSERT_TRUE(fs::exists(generation(2)));
  const std::string head_re = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d DEBUG \[T(\d)\] (\d+):)";
  const std::string tail = padding + ":end";
  std::set<std::pair<int, int>> seen;
  // Goes from the oldest generation to the live log, which stands in as number 0.
  for (int k = 4; k >= 0; --k) {
    const fs::path p = k == 0 ? log_path() : fs::path(generation(k));
    if (!fs::exists(p)) continue;
    const std::string text = slurp(p);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (const auto& line : lines_of(text)) {
      // Keeps the subtraction below from wrapping around. The head is then matched by pattern and
      // the long tail as plain text, so entries mixed into each other fail one of the two.
      ASSERT_GT(line.size(), tail.size());
      const std::string head = line.substr(0, line.size() - tail.size());
      const auto m = airgauge::testing::match_whole(head, head_re);
      ASSERT_TRUE(m) << head.substr(0, 80);
      ASSERT_EQ(line.substr(head.size()), tail);
      // insert reports false for a pair seen before, which catches an entry written twice. With
      // the final count of 8 * 250 = 2000 distinct pairs, none is lost either.
      EXPECT_TRUE(seen.insert({std::stoi((*m)[1]), std::stoi((*m)[2])}).second);
    }
  }
  EXPECT_EQ(seen.size(), size_t{kThreads} * kPerThread);
}

// Queued entries (the relays' lines) and direct ones keep the order of their calls: within each thread,
// and a direct entry follows everything queued before it at once, without a flush. A burst past the
// queue's bound and the writer's end lose nothing.
TEST_F(LogWriterTest, QueuedAndDirectEntriesKeepTheOrderOfTheirCalls) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = static_cast<int>(LogWriter::kMaxQueued);  // together far past the bound
  {
    LogWriter writer(log_path());
    writer.post("DEBUG", "Relay", "first");
    writer.write("INFO ", "App", "second");
    const auto early = lines_of(slurp(log_path()));
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[0].substr(19), " DEBUG [Relay] first");
    EXPECT_EQ(early[1].substr(19), " INFO  [App] second");

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string text = std::to_string(t) + " " + std::to_string(i);
          // Entries 99, 199 and so on go in directly, each right after 99 queued ones from the
          // same thread, so a direct write that overtook the queue would break the numbering.
          if (i % 100 == 99) writer.write("INFO ", "Direct", text);
          else writer.post("DEBUG", "Relay", text);
        }
      });
    for (auto& th : threads) th.join();
    // Posted after the join, so it must be the very last line of the log.
    writer.post("DEBUG", "Relay", "last");
  }  // the writer's end writes what is still queued

  // Holds the next number expected from each thread. Only the order within a thread is checked;
  // how the threads interleave is left open.
  std::vector<int> next(kThreads, 0);
  std::string all;  // the burst rolls the log over: oldest generation first
  for (int k = LogWriter::kGenerations; k >= 1; --k) all += slurp(generation(k));
  const auto lines = lines_of(all + slurp(log_path()));
  ASSERT_EQ(lines.size(), 3u + kThreads * kPerThread);
  // Skips the two early entries at the front and "last" at the end, which don't have the "thread
  // number" form.
  for (size_t k = 2; k + 1 < lines.size(); ++k) {
    // A line ending in "[Relay] 2 17" leaves "2 17", read as thread 2, entry 17.
    const std::string body = lines[k].substr(lines[k].find("] ") + 2);
    const int t = std::stoi(body.substr(0, body.find(' ')));
    const int i = std::stoi(body.substr(body.find(' ') + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order at line " << k;
    ++next[t];
  }
  EXPECT_EQ(lines.back().substr(19), " DEBUG [Relay] last");
}

TEST(LogProcessWriter, LevelsAndPathFollowTheHome) {
  EXPECT_EQ(airgauge::log_file_path(), ProcessHome::log_path());
  LogCapture capture;
  airgauge::log_info("App", "i");
  airgauge::log_warn("Update", "w");
  airgauge::log_debug("PythonStderr", "d");
  airgauge::log_error("Panic", "e");
  const auto lines = lines_of(capture.text());
  ASSERT_EQ(lines.size(), 4u);
  // Level names are padded to five characters, so the bracket starts in the same column for all
  // four.
  const char* expected[] = {" INFO  [App] i", " WARN  [Update] w", " DEBUG [PythonStderr] d", " ERROR [Panic] e"};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_GE(lines[i].size(), 19u);
    EXPECT_EQ(lines[i].substr(19), expected[i]);
  }
}

}  // namespace
