#include "diagnostics/reports.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <random>

#include "base/text.h"
#include "test_env.h"

using airgauge::redact_path;
using airgauge::testing::ScopedEnv;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct RedactCase {
  const char* home;
  const char* text;
  const char* expected;
};

TEST(Redact, ReplacesEverySpellingOfTheHomeThatEndsAWord) {
  const RedactCase cases[] = {
      {"C:\\Users\\Bob\\", "C:\\Users\\Bob\\x and c:/users/bob/y", "~\\x and ~/y"},
      {"C:\\Users\\Bob", "C:\\Users\\Bobby\\z", "C:\\Users\\Bobby\\z"},
      {"C:\\Users\\Bob", "C:\\Users\\Bob-old", "C:\\Users\\Bob-old"},
      {"C:\\Users\\Bob", "C:\\Users\\Bob_2 C:\\Users\\Bob7", "C:\\Users\\Bob_2 C:\\Users\\Bob7"},
      {"C:\\Users\\Bob", "C:\\Users\\Bob.txt", "~.txt"},
      {"C:\\Users\\Bob", "log at C:\\USERS\\BOB", "log at ~"},
      {"C:\\Users\\Bob", "{\"p\":\"C:\\\\Users\\\\Bob\\\\AppData\"}", "{\"p\":\"~\\\\AppData\"}"},
      {"C:\\Users\\Bob", "C:\\Users\\Bob;C:/Users/Bob;C:\\Users\\Bob", "~;~;~"},
      {"C:\\Users\\Bob", "C:\\Users\\Bob\xc3\xa9", "~\xc3\xa9"},  // a non-ASCII letter ends the word
      {"C:\\", "C:\\Users\\x", "C:\\Users\\x"},
      {"abc//", "abc", "abc"},
      {"", "anything", "anything"},
      {"abcd", "abcd1 abcd", "abcd1 ~"},
      {"abab", "ababab!", "ab~!"},
      {"/home/bob", "/home/bob/.airgauge/x and /HOME/BOB and \\home\\bob\\y and /home/bobby",
       "~/.airgauge/x and ~ and ~\\y and /home/bobby"},
      {"/home/bob//", "cd /home/bob", "cd ~"},
      {"/home/\xc3\x84rger", "/HOME/\xc3\x84rger/x /home/\xc3\xa4rger/x", "~/x /home/\xc3\xa4rger/x"},
      {"/home/bob", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_path(c.text, c.home), c.expected) << c.home << " | " << c.text;
}

TEST(Redact, LargeTextIsHandledInOnePass) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "/home/bob/file" + std::to_string(i) + " /home/bobx\n";
  const std::string out = redact_path(text, "/home/bob");
  EXPECT_EQ(out.find("/home/bob/"), std::string::npos);
  EXPECT_NE(out.find("~/file19999 /home/bobx\n"), std::string::npos);
}

TEST(ReportOsLabel, NamesTheOsVariable) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "Windows unknown"},
      {"", "Windows "},
      {"Windows_NT", "Windows Windows_NT"},
      {"bad\xff", "Windows unknown"},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv os("OS", value);
    EXPECT_EQ(airgauge::os_version_string(), want);
  }
}

class ReportBuild : public ::testing::Test {
 protected:
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv home_{"HOME", "/home/tester"};
  ScopedEnv os_{"OS", "Windows_NT"};
  airgauge::R2Config config_{"https://r2.example/upload", "token", "uid-1"};
};

TEST_F(ReportBuild, CrashEnvelopeNestsRedactedJsonInKeyOrder) {
  const std::string file = R"({"z": 1, "a": {"y": "/home/tester/app.log", "b": [1, {"d": 2, "c": 3}]}})";
  const json envelope = airgauge::build_crash_envelope("20260307T140509Z_error_windows.json", file, config_, "1.0.21");
  EXPECT_EQ(envelope.dump(),
            R"({"app_version":"1.0.21","crash_report":{"a":{"b":[1,{"c":3,"d":2}],"y":"~/app.log"},"z":1},)"
            R"("ips_filename":"20260307T140509Z_error_windows.json","os_version":"Windows Windows_NT",)"
            R"("platform":"windows","uploader_id":"uid-1","version":1})");
}

TEST_F(ReportBuild, CrashEnvelopeKeepsOtherTextAsAString) {
  const std::pair<std::string, json> cases[] = {
      {"  \n[1, 2]\n ", json::array({1, 2})},
      {"panic at /home/tester/src/main.cpp:10\n", "panic at ~/src/main.cpp:10\n"},
      {"{} {}", "{} {}"},
      {"", ""},
      {"{\"truncated\": ", "{\"truncated\": "},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"{\"s\": \"caf\xe9\"}", {{"s", "caf\xef\xbf\xbd"}}},  // replaced first, then parsed
  };
  for (const auto& [bytes, want] : cases) {
    const json envelope = airgauge::build_crash_envelope("f.json", bytes, config_, "1.0.21");
    EXPECT_EQ(envelope["crash_report"], want) << bytes;
    EXPECT_NO_THROW((void)envelope.dump());
  }
}

TEST_F(ReportBuild, DeeplyNestedCrashFileCannotOverflowTheStack) {
  const std::pair<size_t, bool> cases[] = {{128, true}, {129, false}, {200'000, false}};
  for (const auto& [depth, parsed] : cases) {
    const std::string bytes = std::string(depth, '[') + std::string(depth, ']');
    const json envelope = airgauge::build_crash_envelope("f.json", bytes, config_, "1.0.21");
    EXPECT_FALSE(envelope.dump().empty());  // the sweep serialises the envelope
    if (parsed) EXPECT_TRUE(envelope["crash_report"].is_array()) << depth;
    else EXPECT_EQ(envelope["crash_report"], bytes) << depth;
  }
  // Brackets inside strings are text, not nesting.
  const std::string quoted = "{\"msg\": \"" + std::string(1000, '[') + "\\\"{\"}";
  EXPECT_TRUE(airgauge::build_crash_envelope("f.json", quoted, config_, "1.0.21")["crash_report"].is_object());
}

TEST_F(ReportBuild, EventReportAddsExtraFieldsWithoutReplacingBaseOnes) {
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + 14h + 5min + 9s + 250ms;
  const json extra = {{"stage", "download"}, {"platform", "linux"}, {"version", 7}, {"zeta", {{"b", 1}, {"a", 2}}}};
  const auto [key, report] = airgauge::build_event_report("update_failed", "uid-1", "1.0.21", extra, at);
  EXPECT_EQ(key, "diagnostics/uid-1/20260307T140509Z_event_update_failed.json.gz");
  EXPECT_EQ(report.dump(),
            R"({"app_version":"1.0.21","event_type":"update_failed","os_version":"Windows Windows_NT",)"
            R"("platform":"windows","stage":"download","timestamp":"2026-03-07T14:05:09.250+00:00",)"
            R"("uploader_id":"uid-1","version":1,"zeta":{"a":2,"b":1}})");

  for (const json& not_object : {json(nullptr), json::array({1, 2}), json("stage"), json(3)}) {
    const auto [k, r] = airgauge::build_event_report("x", "u", "1.0.21", not_object, at);
    EXPECT_EQ(r.size(), 7u) << not_object;
    EXPECT_EQ(r["timestamp"], "2026-03-07T14:05:09.250+00:00");
  }
}

std::string raw_deflate_level6(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Inflates one gzip member; nullopt unless it decodes and uses every byte.
std::optional<std::string> gunzip(const std::string& gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(ReportGzip, OneMemberWithFixedHeaderAndLevelSixBody) {
  std::mt19937 rng(7);
  std::string text, noise(2'000'000, '\0');
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(rng() % 500) + " of the log tail\n";
  for (char& c : noise) c = static_cast<char>(rng());
  for (const std::string& data : {std::string(), std::string("hello"), text, noise}) {
    SCOPED_TRACE(data.size());
    const auto gz = airgauge::gzip_bytes(data);
    ASSERT_TRUE(gz);
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(gz->substr(10, gz->size() - 18), raw_deflate_level6(data));
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    EXPECT_EQ(le32(*gz, gz->size() - 8), crc);
    EXPECT_EQ(le32(*gz, gz->size() - 4), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(gunzip(*gz), data);
  }
}

TEST(ReportUtf8, ValidityAndReplacement) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9b\xab", true},
      {"\xc0\xaf", false},              // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xe2\x80", false},              // cut short
      {"\x80", false},                  // lone continuation
      {std::string("a\0b", 3), true},
  };
  for (const auto& [s, valid] : cases) {
    EXPECT_EQ(airgauge::is_valid_utf8(s), valid) << s;
    const std::string lossy = airgauge::utf8_lossy(s);
    EXPECT_TRUE(airgauge::is_valid_utf8(lossy));
    if (valid) EXPECT_EQ(lossy, s);
    else EXPECT_NE(lossy.find("\xef\xbf\xbd"), std::string::npos);
  }
  EXPECT_EQ(airgauge::utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

}  // namespace
