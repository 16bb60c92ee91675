// Files that are no plain files, nested deeper than any reader follows, or named with a NUL, where
// the store reads and deletes: each is unreadable or refused, and nothing waits on it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "store/capture_files.h"
#include "store/capture_records.h"
#include "store/consent.h"
#include "store/listing.h"
#include "store/pending.h"
#include "store/strict_json.h"
#include "test_env.h"

namespace airgauge::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');

// Runs f on a thread of its own; false when it has not finished within a generous bound, after the
// FIFOs it may be waiting on have been opened and closed for writing so that it ends.
bool finishes(const std::function<void()>& f, const std::vector<fs::path>& fifos) {
  std::packaged_task<void()> task(f);
  auto done = task.get_future();
  std::thread worker(std::move(task));
  const bool in_time = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!in_time) {
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  worker.join();
  return in_time;
}

TEST(HostileFiles, OnlyARegularFileOfASaneSizeIsRead) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero.csv");
  fs::create_directory(dir.path() / "folder.json");
  spit(dir.path() / "big.json", std::string(2000, ' '));
  spit(dir.path() / "fits.json", std::string(1000, ' '));
  struct Case {
    fs::path path;
    std::optional<std::string> error;
  } cases[] = {
      {fifo, "not a regular file"},
      {dir.path() / "zero.csv", "not a regular file"},
      {dir.path() / "folder.json", "Is a directory (os error 21)"},
      {dir.path() / "big.json", "larger than 1000 bytes"},
      {dir.path() / "fits.json", std::nullopt},
  };
  for (const auto& c : cases) {
    FileText file;
    ASSERT_TRUE(finishes([&] { file = read_file_text(c.path, 1000); }, {fifo})) << c.path;
    EXPECT_EQ(file.error, c.error) << c.path;
    if (c.error) {
      EXPECT_EQ(file.text, "") << c.path;
    }
  }
  // A file that reports no size (the kernel's) is read to its end, within the bound.
  const FileText status = read_file_text("/proc/self/status");
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_NE(status.text.find("Pid:"), std::string::npos);
  EXPECT_EQ(read_file_text("/proc/self/status", 10).error, "larger than 10 bytes");
}

TEST(HostileFiles, NestingDeeperThanTheLimitMakesAFileUnreadable) {
  const std::string limit = "nested more than 128 levels deep";
  const std::string at_limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(std::holds_alternative<StrictJson>(parse_strict_json(at_limit)));
  auto over = parse_strict_json("[" + at_limit + "]");
  ASSERT_TRUE(std::holds_alternative<std::string>(over));
  EXPECT_EQ(std::get<std::string>(over), limit);

  const std::string registry = R"([{"file":"a.csv","extra":)" + kDeep + "}]";
  const std::string record = R"({"a.csv":)" + kDeep + "}";
  EXPECT_EQ(std::get<std::string>(parse_capture_registry(registry)), limit);
  EXPECT_EQ(std::get<std::string>(parse_stats_cache(record)), limit);
  EXPECT_EQ(std::get<std::string>(parse_upload_record(record)), limit);

  TempDir dir;
  spit(dir.path() / "windows-app.json", R"({"auto_upload":true,"other":)" + kDeep + "}");
  auto prefs = read_prefs_file(dir.path() / "windows-app.json");
  ASSERT_TRUE(std::holds_alternative<std::string>(prefs));
  EXPECT_EQ(std::get<std::string>(prefs), "parse " + (dir.path() / "windows-app.json").string() + ": " + limit);
}

class HostileCaptureFolder : public ::testing::Test {
 protected:
  TempDir captures;
  ScopedEnv dir{"AIRGAUGE_CAPTURES_DIR", captures.path().string()};
  fs::path data = ProcessHome::path() / ".airgauge";
  const std::string capture = "wifi_capture_20240131T142501Z.csv";

  void SetUp() override {
    fs::create_directories(data);
    fs::remove_all(data / "uploaded.json");
    fs::remove(data / "windows-app.json");
    reset_upload_consent_cache();
    spit(captures.path() / capture, "timestamp_utc,measurement_type\n");
  }
  void TearDown() override {
    fs::remove_all(data / "uploaded.json");
    reset_upload_consent_cache();
  }
  fs::path fifo(const fs::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }
  // The listing's file names, or its error text.
  std::string listing() {
    auto r = list_captures();
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    std::string names;
    for (const auto& row : std::get<std::vector<CaptureSummary>>(r)) names += row.file + "(" + row.upload_state + ") ";
    return names;
  }
  std::string pending_count() {
    auto r = count_pending_uploads_now();
    return std::holds_alternative<uint64_t>(r) ? std::to_string(std::get<uint64_t>(r)) : std::get<std::string>(r);
  }
};

TEST_F(HostileCaptureFolder, FifosAndDevicesNeverHoldTheListingOrThePendingCounts) {
  const std::string row = capture + "(not_uploaded) ";
  struct Case {
    const char* name;
    bool in_data;  // uploaded.json lives in the data folder
    std::string listing;
    std::string pending;
  } cases[] = {
      {"x.csv", false, row + "x.csv(not_uploaded) ", "1"},  // listed by its name, without statistics
      {"captures.json", false, "Failed to read captures.json: not a regular file", "1"},
      {".stats_cache.json", false, row, "1"},
      {"uploaded.json", true, capture + "(unknown) ", "read uploaded.json: not a regular file"},
      {"wifi_capture_20240201T000000Z.csv", false, "wifi_capture_20240201T000000Z.csv(not_uploaded) " + row, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(captures.path() / ".stats_cache.json");
    const fs::path path = fifo((c.in_data ? data : captures.path()) / c.name);
    std::string listed, pending;
    EXPECT_TRUE(finishes([&] { listed = listing(); }, {path}));
    EXPECT_TRUE(finishes([&] { pending = pending_count(); }, {path}));
    EXPECT_TRUE(finishes([&] { (void)measure_pending_uploads(PendingMeasure::CompressedBytes); }, {path}));
    EXPECT_EQ(listed, c.listing);
    EXPECT_EQ(pending, c.pending);
    fs::remove(path);
  }
  fs::create_symlink("/dev/zero", captures.path() / "z.csv");
  EXPECT_EQ(listing(), row + "z.csv(not_uploaded) ");
  EXPECT_EQ(std::get<1>(read_capture("z.csv")), "Access denied: path outside captures directory");
}

TEST_F(HostileCaptureFolder, DeeplyNestedRecordsAreUnreadableNotACrash) {
  spit(captures.path() / "captures.json", R"([{"file":")" + capture + R"(","location":"A","x":)" + kDeep + "}]");
  spit(captures.path() / ".stats_cache.json", R"({"a.csv":)" + kDeep + "}");
  spit(data / "uploaded.json", R"({")" + capture + R"(":)" + kDeep + "}");
  EXPECT_EQ(listing(), capture + "(unknown) ");
  EXPECT_EQ(pending_count(), "1");
}

TEST_F(HostileCaptureFolder, ANameHoldingANulIsRefusedAndNothingIsDeleted) {
  const std::string companion = "wifi_capture_20240131T142501Z_throughput_raw.csv";
  spit(captures.path() / companion, "raw");
  const std::string registry = R"([{"file": ")" + capture + R"("}])";
  spit(captures.path() / "captures.json", registry);
  const std::string nul_name = capture + std::string("\0.txt", 5);
  const auto read = read_capture(nul_name);
  ASSERT_EQ(read.index(), 1u);
  EXPECT_EQ(std::get<1>(read), "Access denied: path outside captures directory");
  EXPECT_EQ(delete_capture(nul_name), "Access denied");
  EXPECT_TRUE(fs::exists(captures.path() / capture));
  EXPECT_TRUE(fs::exists(captures.path() / companion));
  EXPECT_EQ(slurp(captures.path() / "captures.json"), registry);
}

TEST_F(HostileCaptureFolder, ARegistryThatCannotBeRewrittenLeavesTheDeletionASuccess) {
  const std::string registry = R"([{"file": ")" + capture + R"("}, {"file": "other.csv"}])";
  spit(captures.path() / "captures.json", registry);
  // The rewrite's temporary file cannot be made: as on a full disk, the write fails.
  fs::create_directory(captures.path() / ("captures.json.tmp-" + std::to_string(::getpid())));
  LogCapture log;
  // The CSV is gone, so the capture is: the page must drop its row, not offer a second try.
  EXPECT_EQ(delete_capture(capture), std::nullopt);
  EXPECT_FALSE(fs::exists(captures.path() / capture));
  EXPECT_EQ(slurp(captures.path() / "captures.json"), registry);
  EXPECT_NE(log.text().find(capture + " deleted, but its entry stays in captures.json: Is a directory (os error 21)"),
            std::string::npos)
      << log.text();
}

TEST_F(HostileCaptureFolder, ARegistryLockNeverLetGoHoldsADeletionOnlyForItsLimit) {
  const std::string registry = R"([{"file": ")" + capture + R"("}])";
  spit(captures.path() / "captures.json", registry);
  // A capture tool stuck while it holds the registry's lock (blocked on a FIFO, or stopped).
  const int fd = ::open((captures.path() / ".captures.json.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::string short_wait = "not answered";
  std::optional<std::string> result = "not answered";
  // On a thread of its own: a wait without a limit must fail this test, not hang it.
  auto waits = std::async(std::launch::async, [&] {
    short_wait = remove_from_registry_file(captures.path(), capture, std::chrono::milliseconds(50)).value_or("");
    result = delete_capture(capture);
  });
  const bool in_time = waits.wait_for(kRegistryLockLimit + patience(std::chrono::seconds(10))) ==
                       std::future_status::ready;
  ::close(fd);  // lets a wait without a limit end, so that the thread can be joined
  waits.wait();
  EXPECT_TRUE(in_time) << "a wait on the registry's lock outlived its limit";
  EXPECT_EQ(short_wait, ".captures.json.lock: still held by another process after 50 ms");
  EXPECT_EQ(result, std::nullopt);
  EXPECT_FALSE(fs::exists(captures.path() / capture));
  EXPECT_EQ(slurp(captures.path() / "captures.json"), registry);
}

TEST_F(HostileCaptureFolder, StartUpRemovesOnlyTheRegistrysStaleTemporaryFiles) {
  const auto age = [&](const std::string& name, std::chrono::minutes ago) {
    spit(captures.path() / name, "[]");
    fs::last_write_time(captures.path() / name, fs::file_time_type::clock::now() - ago);
  };
  struct Case {
    const char* name;
    std::chrono::minutes age;
    bool stays;
  } cases[] = {
      {"captures.json.tmp-4242", std::chrono::minutes(10), false},        // a killed deletion's
      {"captures.json.tmp-4242-139872", std::chrono::minutes(10), false},  // a killed capture tool's
      {"captures.json.tmp-4343", std::chrono::minutes(0), true},          // a writer's at work now
      {"captures.json", std::chrono::minutes(10), true},
      {"uploaded.json.tmp-4242", std::chrono::minutes(10), true},
      {"wifi_capture_20240131T142501Z.csv.tmp-1", std::chrono::minutes(10), true},
  };
  for (const auto& c : cases) age(c.name, c.age);
  fs::create_directory(captures.path() / "captures.json.tmp-9");
  remove_stale_registry_temporaries();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(captures.path() / c.name), c.stays) << c.name;
  EXPECT_TRUE(fs::is_directory(captures.path() / "captures.json.tmp-9"));
}

}  // namespace
}  // namespace airgauge::testing
