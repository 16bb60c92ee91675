// Upload configuration, crash-report sweep, deferred-upload beacon and network label against the
// recording HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "diagnostics/beacon.h"
#include "diagnostics/net_label.h"
#include "diagnostics/r2_config.h"
#include "diagnostics/report_upload.h"
#include "store/rating.h"
#include "store/consent.h"
#include "upload_support.h"

namespace airgauge::testing {
namespace {

// The package's default file: one path per process, its folder and content per test.
std::filesystem::path default_r2() {
  static const std::filesystem::path p = [] {
    auto path = ProcessHome::path() / "package" / "default_r2.json";
    set_default_r2_path(path);
    return path;
  }();
  std::filesystem::create_directories(p.parent_path());
  return p;
}

size_t occurrences_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class R2ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_data("r2.json");
    spit(default_r2(), R"({"upload_url":"https://up.example","upload_token":"tok-SECRET-123","uploader_id":"old"})");
  }
};

TEST_F(R2ConfigTest, ProvisionsOncePrivatelyAndConcurrentCreatorsAgree) {
  LogCapture log;
  std::vector<std::optional<R2Config>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = load_r2_config(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->uploader_id.size(), 32u);
  EXPECT_NE(got[0]->uploader_id, "old");
  for (auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->uploader_id, got[0]->uploader_id);
  }
  EXPECT_EQ(occurrences_of(log.text(), "Auto-provisioned R2 config"), 1u);
  EXPECT_EQ(mode_of(data_folder() / "r2.json"), 0600u);
  EXPECT_EQ(mode_of(data_folder()), 0700u);
  for (auto& e : std::filesystem::directory_iterator(data_folder()))
    EXPECT_EQ(e.path().filename().string().find("r2.json.tmp"), std::string::npos) << e.path();
  const std::string text = slurp(data_folder() / "r2.json");
  EXPECT_EQ(text, json::parse(text).dump(2) + "\n");
  EXPECT_EQ(get_uploader_id(), got[0]->uploader_id);
}

TEST_F(R2ConfigTest, InvalidFilesAreLoggedWithoutTheirTextAndNeverReplaced) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"upload_url":"https://x","uploader_id":"id"})", "missing field `upload_token`"},
      {R"({"upload_url":"https://x","upload_token":"tok-SECRET-123" "uploader_id":"id"})", "line 1, column"},
      // The reader's own message would quote the token it was reading when it failed.
      {R"({"upload_url":"https://x","upload_token":"tok-SECRET-1\q3","uploader_id":"id"})", "line 1, column"},
      {"{\"upload_url\":\"https://x\",\"upload_token\":\"tok-SECRET-1\t23\",\"uploader_id\":\"id\"}",
       "line 1, column"},
      {R"({"upload_url":"https://x","upload_token":"tok-SECRET-123","upload_token":"b","uploader_id":"i"})",
       "duplicate field `upload_token`"},
      {R"({"upload_url":"https://x","upload_token":7,"uploader_id":"id"})", "invalid type for field `upload_token`"},
  };
  for (const auto& [content, kind] : cases) {
    spit(data_folder() / "r2.json", content);
    LogCapture log;
    EXPECT_FALSE(load_r2_config()) << content;
    const std::string text = log.text();
    EXPECT_NE(text.find("WARN  [CrashUpload] r2.json at "), std::string::npos) << content;
    EXPECT_NE(text.find(kind), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(slurp(data_folder() / "r2.json"), content);
  }
  // The page's read only wants the id, whatever else the file holds.
  spit(data_folder() / "r2.json", R"({"uploader_id":"abc","upload_token":5})");
  EXPECT_EQ(get_uploader_id(), "abc");
}

// The shell block of README.md that writes ~/.airgauge/r2.json, as a user would paste it.
std::string readme_r2_example() {
  const char* source = std::getenv("AIRGAUGE_SOURCE_DIR");
  const std::string readme = slurp(std::filesystem::path(source ? source : ".") / "README.md");
  const size_t write = readme.find("cat > ~/.airgauge/r2.json");
  if (write == std::string::npos) return {};
  const size_t start = readme.rfind("```sh\n", write);
  const size_t end = readme.find("```\n", write);
  if (start == std::string::npos || end == std::string::npos) return {};
  return readme.substr(start + 6, end - start - 6);
}

TEST_F(R2ConfigTest, TheReadmesRunTimeExampleLoadsAsWritten) {
  const std::string example = readme_r2_example();
  ASSERT_FALSE(example.empty()) << "README.md has no shell block writing ~/.airgauge/r2.json";
  TempDir scratch;
  spit(scratch.path() / "example.sh", example);
  const std::string run = "HOME='" + ProcessHome::path().string() + "' bash -eu '" +
                          (scratch.path() / "example.sh").string() + "'";
  ASSERT_EQ(std::system(run.c_str()), 0) << example;
  LogCapture log;
  const auto config = load_r2_config();
  ASSERT_TRUE(config) << log.text();
  EXPECT_TRUE(config->upload_url.starts_with("https://")) << config->upload_url;
  EXPECT_FALSE(config->upload_token.empty());
  EXPECT_EQ(config->uploader_id.size(), 32u);
  EXPECT_EQ(config->uploader_id.find_first_not_of("0123456789abcdef"), std::string::npos) << config->uploader_id;
  EXPECT_EQ(get_uploader_id(), config->uploader_id);
  EXPECT_EQ(mode_of(data_folder() / "r2.json"), 0600u);
  EXPECT_EQ(log.text().find("failed to parse"), std::string::npos) << log.text();
  // Each paste draws an identifier of its own.
  ASSERT_EQ(std::system(run.c_str()), 0);
  const auto again = load_r2_config();
  ASSERT_TRUE(again);
  EXPECT_NE(again->uploader_id, config->uploader_id);
}

TEST_F(R2ConfigTest, DefaultWithoutEndpointStillCreatesTheFileButGivesNothing) {
  spit(default_r2(), R"({"comment":"no server"})");
  EXPECT_FALSE(get_uploader_id());
  EXPECT_FALSE(load_r2_config());
  EXPECT_EQ(get_uploader_id()->size(), 32u);
  EXPECT_EQ(json::parse(slurp(data_folder() / "r2.json"))["comment"], "no server");
}

TEST(ReportUpload, HexAndUrlsAndKeys) {
  EXPECT_EQ(hex_encode_bytes(std::string("\x00\x0f\xff\x10", 4)), "000fff10");
  EXPECT_EQ(hex_encode_bytes(""), "");
  R2Config c{"https://h/base//", "t", "u"};
  EXPECT_EQ(report_upload_url(c, "k/x"), "https://h/base/upload/k/x");
  const auto at = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  const std::pair<std::string, std::string> stems[] = {
      {"my crash.json", "my_crash"}, {"a/../b.json", "a_.._b"}, {"x?y#z%.json", "x_y_z_"}, {"v1.2.json", "v1.2"}};
  for (const auto& [name, stem] : stems)
    EXPECT_EQ(crash_report_key("uid", name, at), "diagnostics/uid/20260101T000000Z_crash_" + stem + ".json.gz");
  const std::pair<std::string, bool> urls[] = {
      {"https://r2.example/x", true}, {"http://127.0.0.1:8080/", true}, {"http://[::1]:9/", true},
      {"http://localhost/", true},    {"http://example.com/", false},   {"http://127.0.0.1.evil.com/", false},
      {"http://user@127.0.0.1/", false}, {"ftp://127.0.0.1/", false},  {"http://10.0.0.1/", false},
      // Private ranges are not loopback: only https reaches them.
      {"http://10.255.1.2:8080/", false}, {"http://172.16.0.1/", false}, {"http://172.31.255.254/x", false},
      {"http://192.168.1.1/", false},  {"http://[fd00::1]/", false},    {"http://[::ffff:192.168.1.1]/", false},
      {"https://192.168.1.1/", true},  {"http://127.255.0.9/", true}};
  for (const auto& [url, ok] : urls) EXPECT_EQ(url_is_https_or_loopback(url), ok) << url;
}

class CrashSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_data("pending_diagnostics");
    remove_data("uploaded_crashes.json");
    std::filesystem::create_directories(pending_diagnostics_dir());
  }
};

TEST_F(CrashSweepTest, UploadsEachPendingReportOnceAndRecordsIt) {
  RecordingServer server(plan({rule("PUT", "/upload/diagnostics/u/", {200})}));
  spit(data_folder() / "r2.json", json{{"upload_url", server.url("//")}, {"upload_token", "crash-token"},
                                      {"uploader_id", "u"}}.dump());
  spit(pending_diagnostics_dir() / "b report.json", R"({"kind":"abnormal_exit"})");
  spit(pending_diagnostics_dir() / "a.json", "not json at all");
  spit(pending_diagnostics_dir() / "c.JSON", "{}");
  spit(pending_diagnostics_dir() / "d.txt", "{}");
  LogCapture log;
  sweep_crash_reports_blocking("1.0.21");
  auto recs = server.records();
  ASSERT_EQ(recs.size(), 2u);
  for (auto& r : recs) {
    EXPECT_TRUE(r.path.starts_with("/upload/diagnostics/u/")) << r.path;
    EXPECT_EQ(r.header("Authorization"), "Bearer crash-token");
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    ASSERT_GE(r.body.size(), 10u);
    EXPECT_EQ(r.body.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    json envelope = json::parse(gunzip(r.body));
    EXPECT_EQ(envelope["uploader_id"], "u");
  }
  EXPECT_TRUE(recs[0].path.ends_with("_crash_b_report.json.gz") || recs[1].path.ends_with("_crash_b_report.json.gz"));
  EXPECT_EQ(slurp(uploaded_crashes_path()), R"(["a.json","b report.json"])");
  EXPECT_NE(log.text().find("INFO  [CrashUpload] Uploaded 2 crash report(s)"), std::string::npos);

  sweep_crash_reports_blocking("1.0.21");
  EXPECT_EQ(server.records().size(), 2u);
}

TEST_F(CrashSweepTest, RefusedUploadIsLoggedAndTriedAgainNextStart) {
  RecordingServer server(plan({rule("PUT", "/", {403, 200})}));
  write_r2(server.url());
  spit(pending_diagnostics_dir() / "x.json", "{}");
  LogCapture log;
  sweep_crash_reports_blocking("1.0.21");
  EXPECT_NE(log.text().find("WARN  [CrashUpload] HTTP 403 Forbidden for x.json"), std::string::npos);
  EXPECT_EQ(log.text().find("Uploaded"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(uploaded_crashes_path()));
  sweep_crash_reports_blocking("1.0.21");
  EXPECT_EQ(server.records().size(), 2u);
  EXPECT_EQ(slurp(uploaded_crashes_path()), R"(["x.json"])");
}

TEST_F(CrashSweepTest, PlainHttpToAnotherHostSendsNothing) {
  write_r2("http://example.invalid/");
  spit(pending_diagnostics_dir() / "x.json", "{}");
  LogCapture log;
  sweep_crash_reports_blocking("1.0.21");
  EXPECT_NE(log.text().find("upload_url is not an https address"), std::string::npos);
  EXPECT_EQ(log.text().find("test-token-xyz"), std::string::npos);
}

TEST(Beacon, BodyByteForByteAndRounding) {
  const auto at = std::chrono::system_clock::from_time_t(1767225600);
  BeaconArgs a{"ag-abc12", "sweep_deferred", "deferred_bandwidth", 12.5, 3.14159};
  EXPECT_EQ(deferred_beacon_text(a, true, 3, at),
            R"({"app_version":"1.0.21","auto_upload":true,"capture_id":"ag-abc12","est_upload_secs":13,)"
            R"("pending_count":3,"platform":"windows","reason":"sweep_deferred","sweep_state":"deferred_bandwidth",)"
            R"("ts":"2026-01-01T00:00:00Z","uplink_mbps":3.1})");
  const std::tuple<std::optional<double>, std::optional<double>, std::string> cases[] = {
      {-2.5, 7.0, R"("est_upload_secs":-3,)"},
      {std::nullopt, 7.0, R"("uplink_mbps":7.0})"},
      {1e300, std::nullopt, R"("pending_count")"},
      {std::numeric_limits<double>::infinity(), std::nullopt, R"("pending_count")"},
  };
  for (const auto& [est, up, part] : cases) {
    BeaconArgs b{"ag-abc12", "r", "s", est, up};
    const std::string text = deferred_beacon_text(b, false, 0, at);
    EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_TRUE(json::accept(text)) << text;
    if (!est || !std::isfinite(*est) || *est > 1e12) {
      EXPECT_EQ(text.find("est_upload_secs"), std::string::npos);
    }
  }
}

TEST(Beacon, SentOnlyWithConsentAndAWellFormedId) {
  RecordingServer server(plan({rule("PUT", "/upload/c/ag-abc12/", {200, 403})}));
  write_r2(server.url("/"));
  ASSERT_FALSE(write_upload_consent(false));
  run(write_deferred_beacon({"ag-abc12", "user_quit", "idle", std::nullopt, std::nullopt}));
  ASSERT_FALSE(write_upload_consent(true));
  run(write_deferred_beacon({"ag-../../x", "user_quit", "idle", std::nullopt, std::nullopt}));
  run(write_deferred_beacon({"", "user_quit", "idle", std::nullopt, std::nullopt}));
  EXPECT_TRUE(server.records().empty());
  LogCapture log;
  run(write_deferred_beacon({"ag-abc12", "user_quit", "in_flight", std::nullopt, 2.0}));
  run(write_deferred_beacon({"ag-abc12", "user_quit", "in_flight", std::nullopt, std::nullopt}));
  auto recs = server.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].path, "/upload/c/ag-abc12/upload_deferred.json");
  EXPECT_EQ(recs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(recs[0].header("Authorization"), "Bearer test-token-xyz");
  EXPECT_EQ(json::parse(recs[0].body)["uplink_mbps"], 2.0);
  EXPECT_NE(log.text().find("INFO  [UploadBeacon] upload_deferred beacon sent: ag-abc12 (in_flight)"), std::string::npos);
  EXPECT_NE(log.text().find("WARN  [UploadBeacon] upload_deferred beacon HTTP 403 Forbidden: ag-abc12"), std::string::npos);
}

TEST(NetLabel, ParsesReplies) {
  using R = NetLabelResult;
  const std::pair<std::string, R> cases[] = {
      {R"({"ip":"198.51.100.7","net_label":"ExampleNet AS64500"})", std::optional<std::string>("ExampleNet AS64500")},
      {R"({"ip":"198.51.100.7","net_label":null})", std::optional<std::string>()},
      {R"({"ip":"198.51.100.7"})", std::optional<std::string>()},
      {R"({"ip":"198.51.100.7","net_label":5})", std::optional<std::string>()},
      {R"({"ip":"  2001:db8::1 ","net_label":" x "})", std::optional<std::string>(" x ")},
      {R"({"ip":"256.1.1.1"})", std::string("whoami: no valid ip")},
      {R"({"net_label":"x"})", std::string("whoami: no valid ip")},
      {R"({"ip":1})", std::string("whoami: no valid ip")},
      {R"(["198.51.100.7"])", std::string("whoami: no valid ip")},
      {"<html></html>", std::string("whoami: not JSON")},
      {R"({"ip":"198.51.100.7"} x)", std::string("whoami: not JSON")},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(parse_whoami(body), want) << body;
}

TEST(NetLabel, FetchesWithLimitsAndErrorTexts) {
  const std::string ok_body = R"({"ip":"127.0.0.1","net_label":"Loop"})";
  std::string exact = ok_body;
  exact.resize(kWhoamiBodyLimit, ' ');
  RecordingServer server(plan({
      json{{"method", "GET"}, {"prefix", "/ok"}, {"body", ok_body}},
      json{{"method", "GET"}, {"prefix", "/missing"}, {"statuses", {404}}},
      json{{"method", "GET"}, {"prefix", "/announced"}, {"headers", {{"Content-Length", "65537"}}}, {"body", "x"}},
      json{{"method", "GET"}, {"prefix", "/chunked"}, {"chunks", {std::string(65536, ' '), " "}}},
      json{{"method", "GET"}, {"prefix", "/exact"}, {"body", exact}},
  }));
  EXPECT_EQ(fetch_net_label_blocking(server.url("/ok")), NetLabelResult(std::optional<std::string>("Loop")));
  EXPECT_EQ(fetch_net_label_blocking(server.url("/exact")), NetLabelResult(std::optional<std::string>("Loop")));
  LogCapture log;
  EXPECT_EQ(fetch_net_label_blocking(server.url("/missing")), NetLabelResult(std::string("whoami: HTTP 404 Not Found")));
  EXPECT_NE(log.text().find("INFO  [NetLabel] setup read failed: whoami: HTTP 404 Not Found"), std::string::npos);
  EXPECT_EQ(fetch_net_label_blocking(server.url("/announced")), NetLabelResult(std::string("whoami: body too large")));
  EXPECT_EQ(fetch_net_label_blocking(server.url("/chunked")), NetLabelResult(std::string("whoami: body too large")));
  auto refused = fetch_net_label_blocking("http://127.0.0.1:1/whoami");
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_TRUE(std::get<std::string>(refused).starts_with("whoami: ")) << std::get<std::string>(refused);
  const auto recs = server.records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].header("User-Agent"), "velquor-windows/1.0.21");
}

}  // namespace
}  // namespace airgauge::testing
