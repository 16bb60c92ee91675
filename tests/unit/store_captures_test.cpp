// The captures folder, the records kept beside the captures, and the pending-upload count.
#include <unistd.h>

#include "store/capture_records.h"
#include "store/captures_dir.h"
#include "store/consent.h"
#include "store/pending.h"
#include "test_env.h"

namespace airgauge::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string folder_or_error(const std::variant<fs::path, std::string>& r) {
  return std::holds_alternative<fs::path>(r) ? std::get<fs::path>(r).string() : "error: " + std::get<std::string>(r);
}

TEST(CapturesDir, WhereTheFolderIs) {
  TempDir home, profile;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv p("USERPROFILE", profile.path().string());
  {
    ScopedEnv c("AIRGAUGE_CAPTURES_DIR", "/nonexistent/captures");
    EXPECT_EQ(folder_or_error(captures_dir()), "/nonexistent/captures");
    EXPECT_FALSE(fs::exists("/nonexistent/captures"));
  }
  {
    ScopedEnv c("AIRGAUGE_CAPTURES_DIR", "");
    EXPECT_EQ(folder_or_error(captures_dir()), "");
  }
  ScopedEnv c("AIRGAUGE_CAPTURES_DIR", std::nullopt);
  // HOME comes first here, unlike the data folder.
  const fs::path expected = home.path() / "Documents" / "Airgauge" / "captures";
  EXPECT_EQ(folder_or_error(captures_dir()), expected.string());
  EXPECT_TRUE(fs::is_directory(expected));
  {
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(folder_or_error(captures_dir()), (profile.path() / "Documents" / "Airgauge" / "captures").string());
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(folder_or_error(captures_dir()), "error: Could not determine home directory");
  }
  {
    spit(home.path() / "file", "");
    ScopedEnv file_home("HOME", (home.path() / "file").string());
    EXPECT_EQ(folder_or_error(captures_dir()), "error: Failed to create captures directory: Not a directory (os error 20)");
  }
}

TEST(CapturesDir, EmptyHomeIsRelativeToTheWorkingFolder) {
  TempDir work;
  const fs::path before = fs::current_path();
  fs::current_path(work.path());
  ScopedEnv h("HOME", "");
  ScopedEnv c("AIRGAUGE_CAPTURES_DIR", std::nullopt);
  EXPECT_EQ(folder_or_error(captures_dir()), "Documents/Airgauge/captures");
  EXPECT_TRUE(fs::is_directory(work.path() / "Documents" / "Airgauge" / "captures"));
  fs::current_path(before);
}

TEST(CaptureRegistry, ReadingRules) {
  auto read = [](const std::string& text) { return parse_capture_registry(text); };
  auto ok = read(R"( [{"file":"a.csv","location":"Gate 1","network_type":"wifi","date":null,"extra":{"x":[1]},
                       "stats":{"rtt_p50":12.5,"loss_pct":null}},
                      ["b.csv","Lounge"]] )");
  ASSERT_TRUE(std::holds_alternative<std::vector<CaptureRegistryEntry>>(ok)) << std::get<std::string>(ok);
  const auto& entries = std::get<std::vector<CaptureRegistryEntry>>(ok);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].location, "Gate 1");
  EXPECT_FALSE(entries[0].date.has_value());
  EXPECT_EQ(entries[0].stats->rtt_p50, 12.5);
  EXPECT_FALSE(entries[0].stats->loss_pct.has_value());
  EXPECT_EQ(entries[1].file, "b.csv");
  EXPECT_EQ(entries[1].network_type, "");

  const char* unreadable[] = {
      R"([{"file":"a.csv"},{"location":"no file"}])",           // one element lacks `file`: all unreadable
      R"([{"file":"a.csv","location":null}])",                  // null is a wrong type here
      R"([{"file":"a.csv","file":"b.csv"}])",                   // a key twice inside a record
      R"([{"file":"a.csv","stats":{"dl_p50":1,"dl_p50":2}}])",  // ... or inside its stats
      R"([{"file":"a.csv","duration_min":"5"}])",
      R"({"file":"a.csv"})",
      R"([] x)",
      "\xEF\xBB\xBF[]",
  };
  for (const char* text : unreadable) EXPECT_TRUE(std::holds_alternative<std::string>(read(text))) << text;
}

TEST(CaptureRegistry, RewrittenWithEveryKeySortedAndPretty) {
  auto parsed = parse_capture_registry(R"([{"z_unknown":[1,{"b":1,"a":2}],"file":"a.csv","location":"L"}])");
  ASSERT_TRUE(std::holds_alternative<std::vector<CaptureRegistryEntry>>(parsed));
  EXPECT_EQ(serialize_capture_registry(std::get<std::vector<CaptureRegistryEntry>>(parsed)),
            "[\n  {\n    \"file\": \"a.csv\",\n    \"location\": \"L\",\n    \"z_unknown\": [\n      1,\n      {\n"
            "        \"a\": 2,\n        \"b\": 1\n      }\n    ]\n  }\n]");
}

TEST(StatsCache, ReadingAndWriting) {
  auto parsed = parse_stats_cache(R"({"a.csv":{"file_size":10,"rule":1},"a.csv":{"file_size":123,"rtt_p50":4.5},
                                      "b.csv":[7,null,1.5]})");
  ASSERT_TRUE((std::holds_alternative<std::map<std::string, CachedStats>>(parsed))) << std::get<std::string>(parsed);
  const auto& cache = std::get<std::map<std::string, CachedStats>>(parsed);
  EXPECT_EQ(cache.at("a.csv").file_size, 123u) << "the later of two equal top-level keys counts";
  EXPECT_EQ(cache.at("a.csv").rule, 0u) << "a missing rule reads as 0";
  EXPECT_EQ(cache.at("b.csv").loss_pct, 1.5);

  for (const char* text : {R"({"a.csv":{"rtt_p50":1}})", R"({"a.csv":{"file_size":-1}})",
                           R"({"a.csv":{"file_size":1,"file_size":2}})", R"({"a.csv":{"file_size":1.5}})"})
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_stats_cache(text))) << text;

  std::map<std::string, CachedStats> out;
  out["x.csv"] = CachedStats{123, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, kStatsRule};
  CachedStats odd;
  odd.file_size = 5;
  odd.rtt_p50 = std::numeric_limits<double>::infinity();
  odd.dl_p50 = 12.25;
  out["y.csv"] = odd;
  EXPECT_EQ(serialize_stats_cache(out),
            R"({"x.csv":{"file_size":123,"rtt_p50":null,"loss_pct":null,"dl_p50":null,"ul_p50":null,"duration_min":null,"rule":1},)"
            R"("y.csv":{"file_size":5,"rtt_p50":null,"loss_pct":null,"dl_p50":12.25,"ul_p50":null,"duration_min":null,"rule":0}})");
}

class PendingUploads : public ::testing::Test {
 protected:
  TempDir captures;
  ScopedEnv dir{"AIRGAUGE_CAPTURES_DIR", captures.path().string()};
  fs::path data = ProcessHome::path() / ".airgauge";
  void SetUp() override {
    fs::create_directories(data);
    fs::remove_all(data / "uploaded.json");
    fs::remove(data / "windows-app.json");
    reset_upload_consent_cache();
    for (const char* name : {"wifi_capture_20240101T000000Z.csv", "wifi_capture_20240102T000000Z.csv",
                             "wifi_capture_20240102T000000Z_throughput_raw.csv", "my_test.csv", "wifi_capture_x.txt"})
      spit(captures.path() / name, "x");
  }
  void TearDown() override {
    fs::remove_all(data / "uploaded.json");
    fs::remove(data / "windows-app.json");
    reset_upload_consent_cache();
  }
  std::string count() {
    auto r = count_pending_uploads_now();
    return std::holds_alternative<uint64_t>(r) ? std::to_string(std::get<uint64_t>(r)) : std::get<std::string>(r);
  }
};

TEST_F(PendingUploads, Counts) {
  EXPECT_EQ(count(), "2") << "no upload record: every capture file but the raw companion";
  spit(data / "uploaded.json", R"({"wifi_capture_20240101T000000Z.csv":{"skipped_at":null}})");
  EXPECT_EQ(count(), "1") << "any entry counts, whatever it holds";
  spit(data / "uploaded.json", "[1,2]");
  EXPECT_EQ(count(), "2") << "a record that is not an object is empty";
  fs::remove(data / "uploaded.json");
  fs::create_directory(data / "uploaded.json");
  EXPECT_EQ(count(), "read uploaded.json: Is a directory (os error 21)");
}

TEST_F(PendingUploads, NothingIsPendingWithoutConsent) {
  fs::create_directory(data / "uploaded.json");
  ASSERT_EQ(write_upload_consent(false), std::nullopt);
  EXPECT_EQ(count(), "0");
}

TEST_F(PendingUploads, UnlistableFolder) {
  ScopedEnv missing("AIRGAUGE_CAPTURES_DIR", (captures.path() / "missing").string());
  EXPECT_EQ(count(), "read captures dir: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace airgauge::testing
