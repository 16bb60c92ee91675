#include "shell/dispatcher.h"

#include "browser/link_args.h"
#include "capture/capture_config.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using airgauge::decode_args;
using airgauge::find_command;
using nlohmann::json;

namespace {

std::string decode_error(const std::string& command, const json& payload,
                         std::optional<std::string> bytes = std::nullopt) {
  const auto* spec = find_command(command);
  EXPECT_NE(spec, nullptr) << command;
  auto r = decode_args(*spec, payload, bytes);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return "";
}

TEST(CommandTable, DeclaresEveryCommandOnceWithItsMode) {
  const auto& table = airgauge::command_table();
  EXPECT_EQ(table.size(), 38u);
  std::set<std::string> immediate;
  std::set<std::string> names;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 9u) << c.name;
    EXPECT_LE(c.name.size(), 31u) << c.name;
    if (c.mode == airgauge::Mode::Immediate) immediate.insert(c.name);
  }
  // Only commands that read no file answer on the window's thread.
  EXPECT_EQ(immediate, (std::set<std::string>{"confirm_quit", "get_app_version", "get_captures_dir",
                                              "open_capability_docs", "open_captures_dir"}));
}

TEST(CommandTable, NamesMatchExactly) {
  EXPECT_NE(find_command("get_app_version"), nullptr);
  for (const char* wrong : {"Get_app_version", "get_app_version ", " get_app_version", "get_app_versio", ""}) {
    EXPECT_EQ(find_command(wrong), nullptr) << wrong;
  }
}

struct DecodeCase {
  const char* command;
  json payload;
  const char* error;  // "" when the call decodes
};

TEST(DecodeArgs, RejectsMissingAndIllTypedArguments) {
  const DecodeCase cases[] = {
      {"read_capture", json::object(),
       "invalid args `file` for command `read_capture`: command read_capture missing required key file"},
      {"set_upload_consent", {{"enabled", nullptr}},
       "invalid args `enabled` for command `set_upload_consent`: invalid type: null, expected a boolean"},
      {"set_upload_consent", {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_upload_consent`: invalid type: string \"yes\", expected a boolean"},
      {"set_upload_consent", {{"enabled", true}, {"state", 3}, {"other", "x"}}, ""},
      {"submit_rating", {{"captureId", "c"}, {"ratingState", "rated"}, {"mosAcr", 4}}, ""},
      {"submit_rating", {{"captureId", "c"}, {"ratingState", "rated"}, {"mosAcr", 4.5}},
       "invalid args `mosAcr` for command `submit_rating`: invalid type: floating point `4.5`, expected i32"},
      {"submit_rating", {{"captureId", "c"}, {"ratingState", "rated"}, {"mosAcr", 2147483648LL}},
       "invalid args `mosAcr` for command `submit_rating`: invalid value: integer `2147483648`, expected i32"},
      {"submit_rating", {{"captureId", "c"}, {"ratingState", "rated"}, {"mosAcr", -2147483648LL}}, ""},
      // As the page's JSON arrives: a non-negative number is held unsigned.
      {"submit_rating", json::parse(R"({"captureId":"c","ratingState":"rated","mosAcr":2147483648})"),
       "invalid args `mosAcr` for command `submit_rating`: invalid value: integer `2147483648`, expected i32"},
      {"submit_rating", json::parse(R"({"captureId":"c","ratingState":"rated","mosAcr":2147483647})"), ""},
      {"submit_rating", {{"captureId", "c"}, {"ratingState", "rated"}, {"mosAcr", -2147483649LL}},
       "invalid args `mosAcr` for command `submit_rating`: invalid value: integer `-2147483649`, expected i32"},
      {"submit_rating", json::object(),
       "invalid args `captureId` for command `submit_rating`: command submit_rating missing required key captureId"},
      {"write_deferred_beacon", {{"captureId", "c"}, {"reason", "r"}, {"sweepState", "idle"}, {"uplinkMbps", 12}}, ""},
      {"write_deferred_beacon", {{"captureId", "c"}, {"reason", "r"}, {"sweepState", "idle"}, {"uplinkMbps", "12"}},
       "invalid args `uplinkMbps` for command `write_deferred_beacon`: invalid type: string \"12\", expected f64"},
      {"send_note", {{"text", "hi"}, {"extra", {1, 2}}}, ""},
      {"start_capture", {{"config", {{"location", "Gate 12"}, {"bogus", 1}}}}, ""},
      {"start_capture", {{"config", {"a", nullptr, "5m", "include", nullptr, nullptr}}}, ""},
      {"start_capture", {{"config", {"a", "b"}}},
       "invalid args `config` for command `start_capture`: invalid length 2, expected struct CaptureConfig with 6 elements"},
      {"start_capture", {{"config", {"a", nullptr, nullptr, nullptr, nullptr, nullptr, "x"}}},
       "invalid args `config` for command `start_capture`: invalid length 7, expected fewer elements in array"},
      // Elements are judged in order before the length.
      {"start_capture", {{"config", {"a", 3, nullptr, nullptr, nullptr, nullptr, "x"}}},
       "invalid args `config` for command `start_capture`: invalid type: integer `3`, expected a string"},
      {"start_capture", {{"config", {"a", true}}},
       "invalid args `config` for command `start_capture`: invalid type: boolean `true`, expected a string"},
      {"browser_ensure", {{"link", {1.5, 20, "icmp", false, nullptr}}},
       "invalid args `link` for command `browser_ensure`: invalid length 5, expected fewer elements in array"},
      {"start_capture", {{"config", {{"location", 5}}}},
       "invalid args `config` for command `start_capture`: invalid type: integer `5`, expected a string"},
      {"start_capture", {{"config", "x"}},
       "invalid args `config` for command `start_capture`: invalid type: string \"x\", expected struct CaptureConfig"},
      {"browser_ensure", {{"link", nullptr}, {"manual", true}}, ""},
      {"browser_ensure", {{"link", {{"dl_mbps", "fast"}}}},
       "invalid args `link` for command `browser_ensure`: invalid type: string \"fast\", expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.command, c.payload), c.error) << c.command << " " << c.payload;
}

TEST(DecodeArgs, BytesPayloadFailsTheFirstPageArgument) {
  EXPECT_EQ(decode_error("read_capture", json::object(), std::string("\x01\x02")),
            "invalid args `file` for command `read_capture`: command read_capture expected a value for key file but "
            "the IPC call used a bytes payload");
  EXPECT_EQ(decode_error("get_app_version", json::object(), std::string("x")), "");
}

TEST(DecodeArgs, GivesTypedValues) {
  auto r = decode_args(*find_command("submit_rating"),
                       {{"captureId", "c1"}, {"ratingState", "rated"}, {"mosAcr", nullptr}, {"acceptable", false}},
                       std::nullopt);
  const auto& args = std::get<airgauge::Args>(r);
  EXPECT_EQ(args.string("captureId"), "c1");
  EXPECT_FALSE(args.opt_int("mosAcr").has_value());
  EXPECT_EQ(args.opt_bool("acceptable"), std::optional<bool>(false));
  EXPECT_FALSE(args.opt_string("linkClass").has_value());

  auto c = decode_args(*find_command("start_capture"), {{"config", {"Gate", nullptr, "5m", "omit", "passive", nullptr}}},
                       std::nullopt);
  auto config = airgauge::capture_config_arg(std::get<airgauge::Args>(c), "config");
  EXPECT_EQ(config.location, std::optional<std::string>("Gate"));
  EXPECT_FALSE(config.network.has_value());
  EXPECT_EQ(config.duration, std::optional<std::string>("5m"));
  EXPECT_EQ(config.profile, std::optional<std::string>("passive"));
}

// Any payload to any command name decodes or is rejected; nothing throws.
TEST(DecodeArgs, SurvivesRandomPayloads) {
  std::mt19937 rng(7);
  const json samples[] = {nullptr, true, 0, -1, 2147483647, 1e300, "", "x", json::array(), json::object(),
                          {1, "a", nullptr}, {{"location", {{"nested", 1}}}}};
  auto pick = [&] { return samples[rng() % std::size(samples)]; };
  for (int i = 0; i < 3000; ++i) {
    const auto& spec = airgauge::command_table()[rng() % 38];
    json payload = json::object();
    for (const auto& p : spec.params) {
      if (rng() % 3 == 0) continue;
      payload[p.name] = pick();
    }
    if (rng() % 10 == 0) payload = pick();
    EXPECT_NO_THROW({
      auto r = decode_args(spec, payload, std::nullopt);
      if (auto* a = std::get_if<airgauge::Args>(&r)) {
        for (const auto& p : spec.params) {
          a->opt_string(p.name);
          a->opt_int(p.name);
          a->opt_number(p.name);
          airgauge::capture_config_arg(*a, p.name);
          airgauge::link_args_arg(*a, p.name);
        }
      }
    });
  }
}

}  // namespace
