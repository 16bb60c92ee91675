#include <gtest/gtest.h>

#include "platform/runtime.h"
#include "base/folders.h"
#include "update/version_manifest.h"
#include "update_support.h"
#include "upload_support.h"

using namespace airgauge;
using namespace airgauge::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kPath = "/download/windows/version.json";

std::optional<std::string> refresh(const std::string& url) {
  VersionManifestOptions o;
  o.url = url;
  o.limit = std::chrono::milliseconds(5000);
  return Runtime::get().block_on(refresh_version_manifest(o));
}

class VersionManifestFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(home_dir() / ".airgauge" / "windows-version.json");
    fs::remove(home_dir() / ".airgauge" / "windows-version.json.tmp");
  }
  DeadProxies proxies_;
  LocalHttpsServer server_;
};

}  // namespace

TEST(VersionManifest, NumericVersionsAreDigitRunsBetweenSingleStops) {
  const std::pair<json, bool> cases[] = {
      {"1", true}, {"1.0.21", true}, {"007.2", true}, {"", false}, {"1.", false}, {".1", false},
      {"1..2", false}, {"1.0-beta", false}, {"1.0a", false}, {1, false}, {nullptr, false}, {json::array({"1"}), false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(is_numeric_version(value), ok) << value.dump();
}

TEST_F(VersionManifestFetch, ReturnsTheExactBodyAndCachesItByteForByte) {
  const std::string body = "  {\"minimum\": \"1.0.0\",\n  \"latest\":\"1.0.22\", \"message\": \"caf\xc3\xa9\"}\n";
  server_.put(kPath, body);
  LogCapture log;
  EXPECT_EQ(refresh(server_.url(kPath)), body);
  EXPECT_EQ(slurp(version_cache_path()), body);
  EXPECT_FALSE(fs::exists(home_dir() / ".airgauge" / "windows-version.json.tmp"));
  EXPECT_NE(log.text().find("INFO  [VersionGate] cache updated"), std::string::npos);
  EXPECT_EQ(read_version_cache(), body);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], kPath);
  EXPECT_EQ(LocalHttpsServer::header(requests[0], "Cache-Control"), "no-cache");
  EXPECT_EQ(LocalHttpsServer::header(requests[0], "User-Agent"), std::nullopt);
}

TEST_F(VersionManifestFetch, AnUnusableManifestLeavesTheCacheAsItWas) {
  const std::string cached = "{\"latest\":\"1.0.21\",\"minimum\":\"1.0.21\"}";
  write_version_cache(cached);
  const char* bodies[] = {
      R"({"latest":"1.0.22","minimum":1})", R"({"latest":"1.0.22","minimum":"1.0."})",
      R"({"latest":"1.0.22","minimum":""})", R"({"minimum":"1.0.0"})", R"(["1.0.22","1.0.0"])",
      R"({"latest":"1.0.22","minimum":"1.0.0"} trailing)", "not json",
      R"({"latest":"1.0.x","minimum":"1.0.0"})", R"({"latest":22,"minimum":"1.0.0"})",
      R"({"latest":"","minimum":"1.0.0"})", R"({"latest":null,"minimum":"1.0.0"})",
  };
  for (const char* body : bodies) {
    server_.put(kPath, body);
    LogCapture log;
    EXPECT_EQ(refresh(server_.url(kPath)), std::nullopt) << body;
    EXPECT_NE(log.text().find("WARN  [VersionGate] fetch: invalid manifest, cache kept"), std::string::npos) << body;
    EXPECT_EQ(slurp(version_cache_path()), cached) << body;
  }
}

TEST_F(VersionManifestFetch, HttpErrorsAndUnreachableServersGiveNothingAndLogWhy) {
  server_.put(kPath, R"({"latest":"1.0.22","minimum":"1.0.0"})", 500);
  LogCapture log;
  EXPECT_EQ(refresh(server_.url(kPath)), std::nullopt);
  EXPECT_EQ(refresh(server_.url("/download/missing.json")), std::nullopt);
  EXPECT_EQ(refresh("https://127.0.0.1:9/download/windows/version.json"), std::nullopt);
  const std::string text = log.text();
  EXPECT_NE(text.find("INFO  [VersionGate] fetch: HTTP 500\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO  [VersionGate] fetch: HTTP 404\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO  [VersionGate] fetch failed: "), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(version_cache_path()));
}

TEST_F(VersionManifestFetch, ABodyTooLargeOrCutByTheTimeLimitGivesNothingAndLogsWhy) {
  const std::string usable = R"({"latest":"1.0.22","minimum":"1.0.0"})";
  server_.put(kPath, usable, 0, true);  // followed by white space without end
  // A body announced and never sent: the time limit ends it.
  RecordingServer stalled(plan({{{"method", "GET"}, {"prefix", "/"}, {"statuses", {200}},
                                 {"headers", {{"Content-Length", "1000"}}}, {"body", usable}}}),
                          server_.tls());
  const std::pair<std::string, std::string> cases[] = {
      {server_.url(kPath), "WARN  [VersionGate] fetch: body larger than 1048576 bytes\n"},
      {stalled.url(kPath), "INFO  [VersionGate] fetch: body read failed: Operation timed out after "},
  };
  for (const auto& [url, line] : cases) {
    LogCapture log;
    EXPECT_EQ(refresh(url), std::nullopt) << url;
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  }
  EXPECT_FALSE(fs::exists(version_cache_path()));
}

TEST_F(VersionManifestFetch, AServerTheTestAuthorityDoesNotVouchForIsRefused) {
  server_.put(kPath, R"({"latest":"1.0.22","minimum":"1.0.0"})");
  set_test_ca_file("/etc/ssl/certs/ca-certificates.crt");
  LogCapture log;
  EXPECT_EQ(refresh(server_.url(kPath)), std::nullopt);
  EXPECT_NE(log.text().find("INFO  [VersionGate] fetch failed: "), std::string::npos);
}

TEST_F(VersionManifestFetch, AFailedCacheWriteStillHandsTheBodyOn) {
  fs::create_directories(version_cache_path());  // a folder where the file should go
  const std::string body = R"({"latest":"1.0.22","minimum":"1.0.0"})";
  server_.put(kPath, body);
  LogCapture log;
  EXPECT_EQ(refresh(server_.url(kPath)), body);
  EXPECT_NE(log.text().find("WARN  [VersionGate] cache write failed: "), std::string::npos);
  fs::remove_all(version_cache_path());
}

TEST(VersionManifest, TheCacheReadGivesAnyUtf8TextAndNothingElse) {
  const auto path = version_cache_path();
  fs::create_directories(path.parent_path());
  fs::remove_all(path);
  EXPECT_EQ(read_version_cache(), std::nullopt);
  spit(path, "not json at all");
  EXPECT_EQ(read_version_cache(), "not json at all");
  spit(path, "{\"latest\":\"\xff\"}");
  EXPECT_EQ(read_version_cache(), std::nullopt);
  fs::remove(path);
}
