// The pending-upload measures in bytes: sizes on disk and the sizes of their gzip members.
#include <sys/stat.h>

#include <cstdio>

#include "store/consent.h"
#include "store/pending.h"
#include "test_env.h"

namespace airgauge::testing {
namespace {

namespace fs = std::filesystem;

// The length Python's own gzip writer gives at level 1 with time 0.
uint64_t python_gzip_length(const fs::path& file) {
  const std::string cmd = "python3 -c 'import gzip,sys; print(len(gzip.compress(open(sys.argv[1],\"rb\").read(), 1, mtime=0)))' " +
                          file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  unsigned long long n = 0;
  if (std::fscanf(p, "%llu", &n) != 1) n = 0;
  ::pclose(p);
  return n;
}

class PendingBytes : public ::testing::Test {
 protected:
  TempDir captures;
  ScopedEnv dir{"AIRGAUGE_CAPTURES_DIR", captures.path().string()};
  fs::path data = ProcessHome::path() / ".airgauge";

  void SetUp() override {
    fs::create_directories(data);
    fs::remove_all(data / "uploaded.json");
    fs::remove(data / "windows-app.json");
    reset_upload_consent_cache();
  }
  void TearDown() override {
    fs::remove_all(data / "uploaded.json");
    fs::remove(data / "windows-app.json");
    reset_upload_consent_cache();
  }
  std::string measure(PendingMeasure m) {
    auto r = measure_pending_uploads(m);
    return std::holds_alternative<uint64_t>(r) ? std::to_string(std::get<uint64_t>(r)) : std::get<std::string>(r);
  }
};

TEST_F(PendingBytes, SizesAndGzipMembersOfThePendingCapturesOnly) {
  std::string varied;
  for (int i = 0; i < 20000; ++i) varied += std::to_string(i * 7919 % 10007) + ",ping,1.1.1.1," + std::to_string(i % 97) + "\n";
  const fs::path a = captures.path() / "wifi_capture_20240101T000000Z.csv";
  const fs::path b = captures.path() / "wifi_capture_20240102T000000Z.csv";
  const fs::path uploaded = captures.path() / "wifi_capture_20240103T000000Z.csv";
  spit(a, varied);
  spit(b, "");
  spit(uploaded, varied);
  spit(captures.path() / "wifi_capture_20240101T000000Z_throughput_raw.csv", varied);
  spit(captures.path() / "my_test.csv", varied);
  fs::create_directory(captures.path() / "wifi_capture_folder.csv");  // passes the name rule, cannot be read
  spit(data / "uploaded.json", R"({"wifi_capture_20240103T000000Z.csv": {"skipped_at": null}})");

  const uint64_t ga = python_gzip_length(a), gb = python_gzip_length(b);
  ASSERT_GT(ga, 20u);
  EXPECT_EQ(gb, 20u) << "an empty file is a 10-byte header, an empty block and the trailer";
  EXPECT_EQ(measure(PendingMeasure::CompressedBytes), std::to_string(ga + gb));
  // Sizes as the folder listing reports them, the folder's own included.
  struct stat folder;
  ASSERT_EQ(::stat((captures.path() / "wifi_capture_folder.csv").c_str(), &folder), 0);
  EXPECT_EQ(measure(PendingMeasure::Bytes), std::to_string(varied.size() + static_cast<uint64_t>(folder.st_size)));
  EXPECT_EQ(measure(PendingMeasure::Count), "3");
}

TEST_F(PendingBytes, ConsentOffMeansZeroWithoutReadingAnything) {
  spit(captures.path() / "wifi_capture_20240101T000000Z.csv", "x");
  fs::create_directory(data / "uploaded.json");
  EXPECT_EQ(measure(PendingMeasure::Bytes), "read uploaded.json: Is a directory (os error 21)");
  ASSERT_EQ(write_upload_consent(false), std::nullopt);
  for (auto m : {PendingMeasure::Count, PendingMeasure::Bytes, PendingMeasure::CompressedBytes})
    EXPECT_EQ(measure(m), "0");
}

}  // namespace
}  // namespace airgauge::testing
