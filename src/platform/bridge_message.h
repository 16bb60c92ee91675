#pragma once
// The page bridge's wire texts, apart from the engine that carries them: the envelope of a page
// message, the reply to it and the JSON text of event payloads.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace airgauge {

// Longest bridge message the host decodes, in UTF-16 code units (the page's string length). The
// largest legitimate one, a capture's configuration with a long place name or a note, stays far below.
inline constexpr size_t kMaxBridgeMessageUnits = 256 * 1024;
// The refusal of a longer one, by the page's bridge or by the host.
std::string bridge_message_too_large();
// True when text (UTF-8, as the engine hands a page string over) is longer than the limit in UTF-16
// units; the units are counted only when its bytes could be.
bool bridge_message_too_long(std::string_view text);

// One page message, decoded once. Texts point into the message text or into `parsed`, so the message
// must outlive it; moving the object keeps them valid.
struct BridgeMessage {
  enum class Kind { Malformed, Invoke, Part, Listen, Open };
  Kind kind = Kind::Malformed;
  std::string_view cmd;  // Invoke
  std::string_view url;  // Open
  nlohmann::json args = nlohmann::json::object();  // Invoke: the arguments object, or empty
  std::optional<uint64_t> id, index;  // Part
  nlohmann::json parsed;  // the whole message, when it took the general path
};

// {"kind":"invoke","cmd":…,"args":…} as the page's bridge writes it is read in one pass, with the
// arguments parsed only when there are any; any other text is parsed whole. Malformed: not a JSON
// object (a raw NUL anywhere makes it none), too deep, or without the members its kind needs. The
// text is the whole message, NULs included: taken by its length, never as a C string.
BridgeMessage parse_bridge_message(std::string_view text);

// Appends the JSON text of a value; invalid UTF-8 in strings is replaced.
void append_json(std::string& out, const nlohmann::ordered_json& value);
void append_json_string(std::string& out, std::string_view text);

// The reply to one page message. A text answer goes as the page's string itself, so the page decodes
// nothing; any other answer as its JSON text; a failure as the message of the promise's rejection.
// Every text is valid UTF-8 (invalid bytes replaced); only Text may hold a NUL.
struct BridgeReply {
  enum class Form { Text, Json, Error };
  Form form;
  std::string text;
};
BridgeReply bridge_reply(const nlohmann::ordered_json& value);
BridgeReply bridge_error_reply(std::string_view error);

// A command name as an error text may echo it: at most 64 bytes, cut at a character's start.
std::string echoed_name(std::string_view name);

}  // namespace airgauge
