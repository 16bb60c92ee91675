// The capture listing: statistics from a pass over the CSV, the registry and the statistics cache,
// names, dates, upload states and the order in which failures are reported.
#include <sys/stat.h>
#include <unistd.h>

#include "store/capture_records.h"
#include "store/listing.h"
#include "test_env.h"

namespace airgauge::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kHeader =
    "timestamp_utc,measurement_type,target,rtt_ms,loss_bool,dns_ms,http_status,throughput_mbps,bytes,hop_count,notes\n";

// One CSV row with the columns the listing reads; the others stay empty.
std::string row(const std::string& kind, const std::string& rtt = "", const std::string& loss = "",
                const std::string& mbps = "", const std::string& notes = "") {
  // The unused columns are commas alone: two are skipped after loss, two after mbps. row("ping",
  // "10") ends in "ping,t,10" and seven commas, which makes the eleven columns of the header.
  return "2024-01-31T14:25:01.000Z," + kind + ",t," + rtt + "," + loss + ",,," + mbps + ",,," + notes + "\n";
}

// Goes through json so that a whole number keeps its decimal: 20 becomes "20.0".
std::string opt(const std::optional<double>& v) { return v ? json(*v).dump() : "-"; }

// rtt_p50 loss_pct dl_p50 ul_p50 duration_min, "-" for unknown.
std::string stats_text(const CsvStats& s) {
  return opt(s.rtt_p50) + " " + opt(s.loss_pct) + " " + opt(s.dl_p50) + " " + opt(s.ul_p50) + " " + opt(s.duration_min);
}

// Medians take the element at half the count of the sorted values: 10, 20, 30 gives 20, and 10,
// 20, 30, 40 gives 30 instead of the mean 25. Loss is the share of ping rows marked 1 in
// loss_bool, so one lost among four gives 25.0. Durations arrive in seconds and leave in minutes,
// 1800 as 30.0.
TEST(CaptureCsvStats, RowsAndTheirRules) {
  struct Case {
    const char* what;
    // Some bodies turn on a detail. In the case with " 9" the leading space keeps that field from
    // being a number; if it counted, the upper middle of 7 and 9 would be 9.0. In the CR LF case
    // the row with 99 has four fields and is skipped, while the last row's five are enough, so 15
    // and 25 give 25.0.
    std::string body;
    // A later duration replaces an earlier one even when it is no number: duration=60 followed by
    // duration=abc ends as "-". A throughput row of 0.05 after 7 does not qualify and so leaves
    // 7.0.
    const char* expected;
  } cases[] = {
      {"odd count: the middle value; a lost ping counts in the loss only",
       row("ping", "10") + row("ping", "30") + row("ping", "20") + row("ping", "", "1"), "20.0 25.0 - - -"},
      {"even count: the upper middle value", row("ping", "10") + row("ping", "20") + row("ping", "30") + row("ping", "40"),
       "30.0 0.0 - - -"},
      {"loss_bool True is not a loss for the host; a ping without a number still counts",
       row("ping", "7", "True") + row("ping", "abc") + row("ping", " 9"), "7.0 0.0 - - -"},
      {"signs, exponents and the words count as numbers", row("ping", "+5") + row("ping", "1e1") + row("ping", "-INF"),
       "5.0 0.0 - - -"},
      {"0.1 Mbps does not qualify, 0.11 does", row("throughput_down", "", "", "0.1") + row("throughput_up", "", "", "0.11"),
       "- - - 0.11 -"},
      {"the last qualifying row wins, not the median",
       row("throughput_down", "", "", "5") + row("throughput_down", "", "", "50") + row("throughput_down", "", "", "7") +
           row("throughput_down", "", "", "0.05"),
       "- - 7.0 - -"},
      {"failed, cross-check and calibration rounds are not headline rows",
       row("throughput_down", "", "", "9", "test_num=1") + row("throughput_down", "", "", "80", "error timeout") +
           row("throughput_down", "", "", "81", "\"\"error quoted") + row("throughput_down", "", "", "82", "xcheck=1") +
           row("throughput_up", "", "", "83", "a source=calibration"),
       "- - 9.0 - -"},
      {"session_end duration in seconds with a trailing s", row("session_end", "", "", "", "rounds=3 duration=1800s"),
       "- - - - 30.0"},
      {"an occurrence inside another key is passed over", row("session_end", "", "", "", "xduration=5 duration=60"),
       "- - - - 1.0"},
      {"a value that is no number gives no duration",
       row("session_end", "", "", "", "duration=60") + row("session_end", "", "", "", "duration=abc"), "- - - - -"},
      {"leading double quotes are dropped", row("session_end", "", "", "", "\"duration=120"), "- - - - 2.0"},
      {"a later session_end without the key leaves the duration",
       row("session_end", "", "", "", "duration=600") + row("session_end", "", "", "", "rounds=2"), "- - - - 10.0"},
      {"quotes are not honoured: a comma inside quoted notes splits the field",
       row("throughput_down", "", "", "12", "\"source=main, xcheck=1\""), "- - 12.0 - -"},
      {"CR LF line ends; short and blank lines skipped; a last line without LF counts",
       std::string("x,ping,t,99\r\n\r\n") + "2024,ping,t,15,0,,,,,,\r\n" + "2024,ping,t,25,0", "25.0 0.0 - - -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stats_text(capture_csv_stats(kHeader + c.body)), c.expected);
  }
}

// The dumped text is compared, since plain json sorts its keys and would lose the order that is
// being checked.
TEST(CaptureListing, RowsKeepTheirMembersInTheirOrder) {
  CaptureSummary full{"a.csv", "/c/a.csv", "Gate", "Airport", "2026-01-10", 5.0, 10, 21.0, 0.5, 30.0, 4.0, 28.0,
                      "uploaded", 1767225600000};
  EXPECT_EQ(summary_json(full).dump(),
            R"({"file":"a.csv","path":"/c/a.csv","location":"Gate","network":"Airport","date":"2026-01-10",)"
            R"("duration_min":5.0,"size_bytes":10,"rtt_p50":21.0,"loss_pct":0.5,"dl_p50":30.0,"ul_p50":4.0,)"
            R"("dl_sustained_mbps":28.0,"upload_state":"uploaded","saved_at_ms":1767225600000})");
  // Of the unknown figures only duration_min is written, as null; the medians, the loss, the
  // sustained rate and saved_at_ms are left out, and empty texts stay as "".
  CaptureSummary bare;
  bare.file = "b.csv";
  bare.path = "/c/b.csv";
  bare.upload_state = "unknown";
  EXPECT_EQ(summary_json(bare).dump(),
            R"({"file":"b.csv","path":"/c/b.csv","location":"","network":"","date":"","duration_min":null,)"
            R"("size_bytes":0,"upload_state":"unknown"})");
}

// The .csv ending does not count; at least eight characters have to follow from the first digit
// on, and they are cut 4-2-2. 1234567 has seven and gives nothing; 2023_0101 gives 2023, _0 and
// 10, because the later characters need not be digits. 20240é1 is seven characters but eight
// bytes, so counting bytes would let it through.
TEST(CaptureListing, DatesFromFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"wifi_capture_20240131T142501Z.csv", "2024-01-31"},
      {"notes.csv", ""},
      {"run-1234567.csv", ""},
      {"x12345678.csv.csv", "1234-56-78"},
      {"a2023_0101.csv", "2023-_0-10"},  // the first 15 characters from the first digit, whatever they are
      // Characters, not bytes: "é" is one character of two bytes.
      {"20240\u00e91.csv", ""},
      {"2024\u00e90131.csv", "2024-\u00e90-13"},
      {"x2024011\u00e9.csv", "2024-01-1\u00e9"},
      {"\u00e9\u00e920240131.csv", "2024-01-31"},
  };
  for (const auto& [name, date] : cases) EXPECT_EQ(date_from_file_name(name), date) << name;
}

TEST(CaptureListing, UploadStateRules) {
  // No record at all, which differs from a record without the file: the first gives "unknown", the
  // second "not_uploaded".
  const UploadRecord none;
  // What counts is whether a key is there, not its value. skipped_at without uploaded_at or
  // pulled_at means skipped; then the reason no_upload_env gives opted_out, and too_big or no
  // reason gives too_large. An entry whose uploaded_at is null is still uploaded, as is one that
  // is no object.
  const UploadRecord record = std::map<std::string, json>{
      {"done.csv", json::object()},
      {"null_uploaded.csv", {{"skipped_at", 1}, {"uploaded_at", nullptr}}},
      {"pulled.csv", {{"skipped_at", 1}, {"pulled_at", nullptr}}},
      {"opted.csv", {{"skipped_at", nullptr}, {"reason", "no_upload_env"}}},
      {"large.csv", {{"skipped_at", "x"}, {"reason", "too_big"}}},
      {"large_no_reason.csv", {{"skipped_at", "x"}}},
      {"odd.csv", json::array({1})},
  };
  EXPECT_EQ(upload_state_of(none, "done.csv"), "unknown");
  const std::pair<const char*, const char*> cases[] = {
      {"absent.csv", "not_uploaded"}, {"done.csv", "uploaded"},        {"null_uploaded.csv", "uploaded"},
      {"pulled.csv", "uploaded"},     {"opted.csv", "opted_out"},       {"large.csv", "too_large"},
      {"large_no_reason.csv", "too_large"}, {"odd.csv", "uploaded"},
  };
  for (const auto& [file, state] : cases) EXPECT_EQ(upload_state_of(record, file), state) << file;
}

class CaptureListingFolder : public ::testing::Test {
 protected:
  TempDir captures;
  ScopedEnv dir{"AIRGAUGE_CAPTURES_DIR", captures.path().string()};
  fs::path data = ProcessHome::path() / ".airgauge";

  void SetUp() override {
    fs::create_directories(data);
    fs::remove_all(data / "uploaded.json");
  }
  void TearDown() override { fs::remove_all(data / "uploaded.json"); }

  void put(const std::string& name, const std::string& text) { spit(captures.path() / name, text); }
  json cache() { return json::parse(slurp(captures.path() / ".stats_cache.json")); }

  // The rows as the page gets them, or the error text as a JSON string.
  json list() {
    auto r = list_captures();
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    json out = json::array();
    for (const auto& row : std::get<std::vector<CaptureSummary>>(r)) out.push_back(json(summary_json(row)));
    return out;
  }
  json row_of(const json& rows, const std::string& file) {
    for (const auto& r : rows)
      if (r["file"] == file) return r;
    return nullptr;
  }
};

TEST_F(CaptureListingFolder, RegistryStatisticsAndNames) {
  // The CSVs here share the same rows, so a figure tells its source: the CSV gives 10.0 for
  // rtt_p50, 50.0 for the loss (one of two pings), 40.0 down, nothing up and 2.0 minutes, and the
  // registry's figures differ from these.
  const std::string pings = std::string(kHeader) + row("ping", "10") + row("ping", "", "1") +
                            row("throughput_down", "", "", "40") + row("session_end", "", "", "", "duration=120");
  put("wifi_capture_20240131T142501Z.csv", pings);  // complete registry entry
  put("wifi_capture_20240201T000000Z.csv", pings);  // registry without a duration
  put("wifi_capture_20240202T000000Z.csv", pings);  // no registry entry
  put("notes.csv", pings);
  put("wifi_capture_20240131T142501Z_throughput_raw.csv", pings);
  put("capture.CSV", pings);
  put("readme.txt", "x");
  put("captures.json", R"([
    {"file":"wifi_capture_20240131T142501Z.csv","location":"old","network_type":"n0"},
    {"file":"wifi_capture_20240131T142501Z.csv","location":"Gate 7","network_type":"Airport Wi-Fi",
     "date":"2024-01-31T14:25:01Z","duration_min":12.5,"dl_sustained_mbps":55,"unknown":{"k":1},
     "stats":{"rtt_p50":1,"loss_pct":2,"dl_p50":3,"ul_p50":4}},
    {"file":"wifi_capture_20240201T000000Z.csv","location":"Lounge","date":"",
     "stats":{"rtt_p50":8,"loss_pct":null,"dl_p50":9,"ul_p50":10}}])");
  // With mode 0 a user other than root cannot open the file, so its figures must come from the
  // registry, while its size still comes from the file status, which needs no read permission on
  // the file.
  const fs::path sealed = captures.path() / "wifi_capture_20240131T142501Z.csv";
  ::chmod(sealed.c_str(), 0);

  const json rows = list();
  ASSERT_TRUE(rows.is_array()) << rows;
  std::vector<std::string> files;
  for (const auto& r : rows) files.push_back(r["file"]);
  // Newest date first; the empty registry date sorts last.
  EXPECT_EQ(files, (std::vector<std::string>{"wifi_capture_20240202T000000Z.csv", "wifi_capture_20240131T142501Z.csv",
                                             "notes.csv", "wifi_capture_20240201T000000Z.csv"}));

  const json complete = row_of(rows, "wifi_capture_20240131T142501Z.csv");
  EXPECT_EQ(complete["path"], (captures.path() / "wifi_capture_20240131T142501Z.csv").string());
  EXPECT_EQ(complete["location"], "Gate 7") << "the later of two entries for one file counts";
  EXPECT_EQ(complete["network"], "Airport Wi-Fi");
  EXPECT_EQ(complete["date"], "2024-01-31T14:25:01Z");
  EXPECT_EQ(complete["duration_min"], 12.5);
  EXPECT_EQ(complete["rtt_p50"], 1.0);
  EXPECT_EQ(complete["ul_p50"], 4.0);
  EXPECT_EQ(complete["dl_sustained_mbps"], 55.0);
  EXPECT_EQ(complete["size_bytes"], pings.size());
  EXPECT_TRUE(complete["saved_at_ms"].is_number_unsigned());
  // Never parsed: no cache entry, and (for a user other than root) an unreadable file still has its stats.
  EXPECT_FALSE(cache().contains("wifi_capture_20240131T142501Z.csv"));

  const json partial = row_of(rows, "wifi_capture_20240201T000000Z.csv");
  EXPECT_EQ(partial["date"], "") << "an empty registry date is kept";
  EXPECT_EQ(partial["rtt_p50"], 8.0) << "registry statistics win";
  EXPECT_EQ(partial["loss_pct"], 50.0) << "a missing one is computed";
  EXPECT_EQ(partial["duration_min"], 2.0) << "the computed duration fills in";
  // The CSV pass yields no sustained rate, so without a registry value the member is left out.
  EXPECT_FALSE(partial.contains("dl_sustained_mbps"));

  const json plain = row_of(rows, "wifi_capture_20240202T000000Z.csv");
  EXPECT_EQ(plain["date"], "2024-02-02");
  EXPECT_EQ(plain["location"], "");
  EXPECT_EQ(plain["dl_p50"], 40.0);
  EXPECT_FALSE(plain.contains("ul_p50"));
  EXPECT_EQ(row_of(rows, "notes.csv")["date"], "");
  for (const auto& r : rows) EXPECT_EQ(r["upload_state"], "not_uploaded") << "uploaded.json missing";
  ::chmod(sealed.c_str(), 0644);
}

TEST_F(CaptureListingFolder, EqualDatesKeepTheFolderOrder) {
  for (const char* name : {"wifi_capture_20240301T090000Z.csv", "wifi_capture_20240301T100000Z.csv",
                           "wifi_capture_20240301T110000Z.csv", "wifi_capture_20240301T120000Z.csv"})
    put(name, kHeader);
  std::vector<std::string> folder_order;
  // The order of a directory is the file system's choice, so the expectation is read from the
  // folder and not written down; the listing matches it only if rows of equal date are not moved
  // past each other.
  for (const auto& e : fs::directory_iterator(captures.path()))
    if (e.path().extension() == ".csv") folder_order.push_back(e.path().filename());
  std::vector<std::string> listed;
  for (const auto& r : list()) listed.push_back(r["file"]);
  EXPECT_EQ(listed, folder_order);
}

TEST_F(CaptureListingFolder, UploadRecordMissingEmptyArrayOrObject) {
  put("wifi_capture_20240131T142501Z.csv", kHeader);
  // A missing record means nothing was uploaded yet; one that is there but is an array or broken
  // text says nothing about the file, hence "unknown".
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "not_uploaded"},
      {"[]", "unknown"},
      {"{\"wifi_capture_20240131T142501Z.csv\":{}}", "uploaded"},
      {"{\"wifi_capture_20240131T142501Z.csv\":{\"skipped_at\":1,\"reason\":\"no_upload_env\"}}", "opted_out"},
      {"{not json", "unknown"},
  };
  for (const auto& [text, state] : cases) {
    fs::remove(data / "uploaded.json");
    if (text) spit(data / "uploaded.json", *text);
    EXPECT_EQ(list()[0]["upload_state"], state) << text.value_or("(missing)");
  }
}

TEST_F(CaptureListingFolder, UnreadableRegistryMeansNoRegistry) {
  put("wifi_capture_20240131T142501Z.csv", std::string(kHeader) + row("ping", "10"));
  // Each text names the capture and gives it a location, but has one fault: a repeated key, an
  // entry without file, a figure given as a string, text after the array. One fault drops the
  // whole registry, so the location is empty and rtt_p50 is the 10.0 of the CSV.
  const char* registries[] = {
      R"([{"file":"wifi_capture_20240131T142501Z.csv","location":"A","location":"B"}])",  // a key twice
      R"([{"file":"wifi_capture_20240131T142501Z.csv","location":"A"},{"location":"no file"}])",
      R"([{"file":"wifi_capture_20240131T142501Z.csv","location":"A","stats":{"rtt_p50":"1"}}])",
      R"([{"file":"wifi_capture_20240131T142501Z.csv","location":"A"}] trailing)",
  };
  for (const char* text : registries) {
    put("captures.json", text);
    const json rows = list();
    ASSERT_EQ(rows.size(), 1u) << text;
    EXPECT_EQ(rows[0]["location"], "") << text;
    EXPECT_EQ(rows[0]["rtt_p50"], 10.0) << text;
  }
}

TEST_F(CaptureListingFolder, StatisticsCacheIsReusedUntilTheSizeChanges) {
  const std::string name = "wifi_capture_20240131T142501Z.csv";
  const std::string text = std::string(kHeader) + row("ping", "10");
  put(name, text);
  put("gone.csv", text);
  list();
  json first = cache();
  const std::string written = slurp(captures.path() / ".stats_cache.json");
  EXPECT_NE(written.find("\"" + name + "\":{\"file_size\":" + std::to_string(text.size()) +
                         ",\"rtt_p50\":10.0,\"loss_pct\":0.0,\"dl_p50\":null,\"ul_p50\":null,\"duration_min\":null,\"rule\":1}"),
            std::string::npos)
      << "compact, keys in their fixed order: " << written;

  // Same size: the cached figures are used, the CSV is not read again.
  first[name]["rtt_p50"] = 77;
  // 77 is a figure the CSV cannot give, so seeing it proves the cache was used, and seeing 10.0
  // that the file was parsed.
  spit(captures.path() / ".stats_cache.json", first.dump());
  EXPECT_EQ(row_of(list(), name)["rtt_p50"], 77.0);
  // Another rule version: parsed again.
  first[name]["rule"] = 0;
  spit(captures.path() / ".stats_cache.json", first.dump());
  EXPECT_EQ(row_of(list(), name)["rtt_p50"], 10.0);
  // One byte more: parsed again.
  first = cache();
  // Planted anew in the entry the last listing wrote, whose rule is 1 again, so that only the size
  // can make it stale.
  first[name]["rtt_p50"] = 77;
  spit(captures.path() / ".stats_cache.json", first.dump());
  // The pass skips a blank line: the size grows by one while the figures stay.
  put(name, text + "\n");
  EXPECT_EQ(row_of(list(), name)["rtt_p50"], 10.0);
  EXPECT_EQ(cache()[name]["file_size"], text.size() + 1);

  // A removed CSV loses its entry at the next listing.
  ASSERT_TRUE(cache().contains("gone.csv"));
  fs::remove(captures.path() / "gone.csv");
  list();
  EXPECT_FALSE(cache().contains("gone.csv"));
  EXPECT_TRUE(cache().contains(name));
}

TEST_F(CaptureListingFolder, AnUnreadableCsvIsCachedWithoutStatistics) {
  // A folder passes the name rule, cannot be read as text, and is not read again while its size stays.
  fs::create_directory(captures.path() / "folder.csv");
  // The lone byte e9 is not valid UTF-8. It sits in the last column, yet the whole file is
  // refused, and even the ping of 10 gives no figure.
  put("latin1.csv", std::string(kHeader) + "2024,ping,t,10,0,\xe9\n");
  const json rows = list();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_FALSE(r.contains("rtt_p50")) << r;
    EXPECT_TRUE(r["duration_min"].is_null());
  }
  // Stored under the current rule, so the failure itself is what the next listing reuses.
  EXPECT_EQ(cache()["latin1.csv"]["rule"], 1);
  EXPECT_TRUE(cache()["folder.csv"]["rtt_p50"].is_null());
}

TEST_F(CaptureListingFolder, FailuresInStepOrder) {
  put("wifi_capture_20240131T142501Z.csv", kHeader);
  // A registry whose text is broken is passed over, but one that cannot be read at all ends the
  // listing.
  fs::create_directory(captures.path() / "captures.json");
  EXPECT_EQ(list(), "Failed to read captures.json: Is a directory (os error 21)");
  {
    ScopedEnv missing("AIRGAUGE_CAPTURES_DIR", (captures.path() / "missing").string());
    EXPECT_EQ(list(), "Failed to read captures dir: No such file or directory (os error 2)");
  }
  {
    // With the override gone the captures folder is derived from the home directory, so all three
    // variables have to be unset.
    ScopedEnv no_dir("AIRGAUGE_CAPTURES_DIR", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(list(), "Could not determine home directory");
  }
  fs::remove(captures.path() / "captures.json");
  put(".stats_cache.json", "{broken");
  fs::create_directory(data / "uploaded.json");
  const json rows = list();
  ASSERT_EQ(rows.size(), 1u) << "a broken cache and an unreadable upload record do not stop the listing";
  EXPECT_EQ(rows[0]["upload_state"], "unknown");
  EXPECT_TRUE(cache().contains("wifi_capture_20240131T142501Z.csv")) << "the broken cache is rewritten";
}

}  // namespace
}  // namespace airgauge::testing
