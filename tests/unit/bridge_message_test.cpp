// The bridge's wire texts: the one-pass envelope read agrees with a whole parse, replies are written
// as the JSON writer would, with members in the order they were set.
#include "platform/bridge_message.h"

#include <gtest/gtest.h>

#include "base/text.h"

#include <string>

namespace airgauge {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using Kind = BridgeMessage::Kind;

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string invoke(std::string_view cmd, std::string_view args) {
  return std::string(R"({"kind":"invoke","cmd":")") + std::string(cmd) + R"(","args":)" + std::string(args) + "}";
}

TEST(BridgeMessage, OnePassReadAgreesWithAWholeParse) {
  // A leading blank sends a text down the general path; both must read every text alike.
  const std::string cases[] = {
      invoke("get_app_version", "{}"),
      invoke("read_capture", R"({"file":"a.csv","extra":[1,{"b":null}]})"),
      invoke("x", "[1,2]"),                          // arguments that are no object count as none
      invoke("x", "null"),
      invoke("x", R"({} )"),
      invoke("x", R"({},"args":{"file":"b"})"),      // a later member of the same name wins
      invoke("x", R"({},"kind":"listen")"),
      invoke("x", R"({"a":)"),                       // broken
      invoke("x", ""),
      invoke("x", nested(kMaxJsonDepth - 1)),        // as deep as a whole message may be
      invoke("x", nested(kMaxJsonDepth)),            // one level too deep
      invoke("caf\xc3\xa9", "{}"),
      invoke("caf\xe9", "{}"),                       // not UTF-8
      invoke("a\\\"b", "{}"),
      invoke("tab\there", "{}"),
      R"({"kind":"invoke","cmd":7,"args":{}})",
      R"({"kind":"invoke","args":{}})",
      R"({"kind":"invoke","cmd":"x","args":{}}})",
      R"({"kind":"part","id":3,"index":1})",
      R"({"kind":"part","id":-3})",
      R"({"kind":"listen","channel":"c"})",
      R"({"kind":"open","url":"https://a/"})",
      R"({"kind":"open","url":{}})",
      R"({"kind":"other"})",
      R"([])",
      "not json",
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const BridgeMessage fast = parse_bridge_message(text);
    const std::string spaced = " " + text;
    const BridgeMessage whole = parse_bridge_message(spaced);
    EXPECT_EQ(fast.kind, whole.kind);
    EXPECT_EQ(fast.cmd, whole.cmd);
    EXPECT_EQ(fast.args, whole.args);
    EXPECT_EQ(fast.url, whole.url);
    EXPECT_EQ(fast.id, whole.id);
    EXPECT_EQ(fast.index, whole.index);
  }
  const std::string read = invoke("read_capture", R"({"file":"a.csv"})");  // the message outlives its reading
  const BridgeMessage m = parse_bridge_message(read);
  EXPECT_EQ(m.kind, Kind::Invoke);
  EXPECT_EQ(m.cmd, "read_capture");
  EXPECT_EQ(m.args, (json{{"file", "a.csv"}}));
  EXPECT_EQ(parse_bridge_message(invoke("x", nested(kMaxJsonDepth))).kind, Kind::Malformed);
  EXPECT_EQ(parse_bridge_message(invoke("caf\xe9", "{}")).kind, Kind::Malformed);
  EXPECT_EQ(parse_bridge_message(invoke("a\\\"b", "{}")).cmd, "a\"b");
}

TEST(BridgeMessage, ARawNulAnywhereMakesAMessageMalformed) {
  using namespace std::string_literals;
  const std::string cases[] = {
      R"({"kind":"open","url":"https://example.org/"})"s + "\0 trailing"s,
      R"({"kind":"open","url":"https://example.org/"})"s + "\0"s,
      invoke("get_app_version", "{}") + "\0"s,
      invoke("read_capture", "{\"file\":\"a.csv\0\"}"s),
      invoke("get_app\0version"s, "{}"),
      "\0"s + invoke("get_app_version", "{}"),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(parse_bridge_message(text).kind, Kind::Malformed);
  }
  // An escaped NUL is a character of a text like any other.
  const BridgeMessage escaped = parse_bridge_message(invoke("read_capture", R"({"file":"a\u0000b"})"));
  EXPECT_EQ(escaped.kind, Kind::Invoke);
  EXPECT_EQ(escaped.args["file"], "a\0b"s);
}

TEST(BridgeMessage, RepliesAreWrittenAsTheJsonWriterWouldInTheOrderBuilt) {
  static constexpr char kControls[] = "nul\0 \x01\x1f \" \\ \b\f\n\r\t \x7f \xc3\xa9 \xf0\x9f\x93\xb6";
  ordered object = ordered::object();
  for (const char* key : {"file", "path", "date", "size_bytes", "captive_portal"}) object[key] = key;
  const ordered values[] = {nullptr, true, false, 0, -7, 18446744073709551615ull, 2.5, 1e300,
                            ordered::array({1, "a", nullptr, std::string("bad \xff utf-8")}), object};
  for (const auto& v : values) {
    SCOPED_TRACE(v.dump(-1, ' ', false, ordered::error_handler_t::replace));
    const std::string written = v.dump(-1, ' ', false, ordered::error_handler_t::replace);
    const BridgeReply reply = bridge_reply(v);
    EXPECT_EQ(reply.form, BridgeReply::Form::Json);
    EXPECT_EQ(reply.text, written);
    std::string appended = "x";
    append_json(appended, v);
    EXPECT_EQ(appended, "x" + written);
  }
  EXPECT_EQ(bridge_reply(object).text,
            R"({"file":"file","path":"path","date":"date","size_bytes":"size_bytes","captive_portal":"captive_portal"})");
  // A text answer goes as it stands, NUL and all; only bytes that are not UTF-8 are replaced.
  const std::string controls(kControls, sizeof kControls - 1);
  const struct {
    std::string value, sent;
  } texts[] = {{"1.0.21", "1.0.21"}, {"", ""}, {controls, controls}, {"bad \xff utf-8", "bad \xef\xbf\xbd utf-8"}};
  for (const auto& t : texts) {
    const BridgeReply reply = bridge_reply(t.value);
    EXPECT_EQ(reply.form, BridgeReply::Form::Text);
    EXPECT_EQ(reply.text, t.sent);
  }
  // An error is a C string to the engine: a NUL would cut it short.
  const BridgeReply refused = bridge_error_reply(std::string("Command \"x\0y\" \xfe not found", 25));
  EXPECT_EQ(refused.form, BridgeReply::Form::Error);
  EXPECT_EQ(refused.text, "Command \"x y\" \xef\xbf\xbd not found");
}

// The page counts a message in UTF-16 units; the host gets it as UTF-8 and must refuse exactly what the
// page would.
TEST(BridgeMessage, TheLengthLimitCountsUtf16Units) {
  auto times = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const size_t limit = kMaxBridgeMessageUnits;
  const struct {
    std::string text;
    bool too_long;
  } cases[] = {
      {"", false},
      {std::string(limit, 'x'), false},
      {std::string(limit + 1, 'x'), true},
      {times("\xe2\x82\xac", limit), false},        // "€": three bytes, one unit
      {times("\xe2\x82\xac", limit) + "x", true},
      {times("\xf0\x9f\x98\x80", limit / 2), false},  // an emoji: four bytes, two units
      {times("\xf0\x9f\x98\x80", limit / 2) + "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_message_too_long(c.text), c.too_long) << c.text.size() << " bytes";
}

TEST(BridgeMessage, EchoedNamesAreCutAtACharacter) {
  EXPECT_EQ(echoed_name("get_app_version"), "get_app_version");
  EXPECT_EQ(echoed_name(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(echoed_name(std::string(10'000'000, 'x')), std::string(64, 'x') + "…");
  // "é" is two bytes: a cut at byte 64 would split the one that starts at byte 63.
  EXPECT_EQ(echoed_name(std::string(63, 'x') + "\xc3\xa9" + "tail"), std::string(63, 'x') + "…");
}

}  // namespace
}  // namespace airgauge
