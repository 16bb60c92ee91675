#include "platform/bridge_message.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace airgauge {
namespace {

using json = nlohmann::json;

constexpr std::string_view kInvokeHead = R"({"kind":"invoke","cmd":")";
constexpr std::string_view kArgsKey = R"(","args":)";
constexpr size_t kMaxEchoedName = 64;

// A name that needs no unescaping and no UTF-8 check: printable ASCII without quote or backslash.
size_t plain_name_end(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i;
    if (c < 0x20 || c >= 0x80 || c == '\\') return std::string_view::npos;
  }
  return std::string_view::npos;
}

// The canonical invoke; false sends the text down the general path, which judges it the same way.
bool parse_canonical_invoke(std::string_view text, BridgeMessage& out) {
  if (!text.starts_with(kInvokeHead) || !text.ends_with('}')) return false;
  const size_t name_end = plain_name_end(text, kInvokeHead.size());
  if (name_end == std::string_view::npos || text.compare(name_end, kArgsKey.size(), kArgsKey) != 0) return false;
  const size_t args_at = name_end + kArgsKey.size();
  if (args_at >= text.size()) return false;
  const std::string_view args = text.substr(args_at, text.size() - 1 - args_at);
  out.kind = BridgeMessage::Kind::Invoke;
  out.cmd = text.substr(kInvokeHead.size(), name_end - kInvokeHead.size());
  if (args == "{}") return true;
  // The envelope adds one level to what the arguments may hold.
  if (!json_nesting_within(args, kMaxJsonDepth - 1)) {
    out = BridgeMessage{};
    return true;
  }
  json parsed = json::parse(args, nullptr, false);
  if (parsed.is_discarded()) return false;
  if (parsed.is_object()) out.args = std::move(parsed);
  return true;
}

BridgeMessage parse_general(std::string_view text) {
  BridgeMessage out;
  if (!json_nesting_within(text, kMaxJsonDepth)) return out;
  out.parsed = json::parse(text, nullptr, false);
  json& m = out.parsed;
  if (!m.is_object()) return out;
  auto text_member = [&](const char* key) -> std::optional<std::string_view> {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  auto number = [&](const char* key) -> std::optional<uint64_t> {
    auto it = m.find(key);
    if (it == m.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };
  const auto kind = text_member("kind");
  if (!kind) return out;
  if (*kind == "invoke") {
    const auto cmd = text_member("cmd");
    if (!cmd) return out;
    out.cmd = *cmd;
    auto args = m.find("args");
    if (args != m.end() && args->is_object()) out.args = std::move(*args);
    out.kind = BridgeMessage::Kind::Invoke;
  } else if (*kind == "part") {
    out.id = number("id");
    out.index = number("index");
    out.kind = BridgeMessage::Kind::Part;
  } else if (*kind == "listen") {
    out.kind = BridgeMessage::Kind::Listen;
  } else if (*kind == "open") {
    const auto url = text_member("url");
    if (!url) return out;
    out.url = *url;
    out.kind = BridgeMessage::Kind::Open;
  }
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace

BridgeMessage parse_bridge_message(std::string_view text) {
  BridgeMessage out;
  // The JSON reader takes a NUL for the end of its input and would act on the text before it. A raw
  // NUL is in no JSON text (inside a string it must be escaped), so a message holding one is malformed.
  if (text.find('\0') != std::string_view::npos) return out;
  if (parse_canonical_invoke(text, out)) return out;
  return parse_general(text);
}

void append_json_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
    return;
  }
  out += nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_json(std::string& out, const nlohmann::ordered_json& value) {
  char digits[24];
  switch (value.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::number_integer: {
      auto r = std::to_chars(digits, digits + sizeof digits, value.get<int64_t>());
      out.append(digits, r.ptr);
      return;
    }
    case json::value_t::number_unsigned: {
      auto r = std::to_chars(digits, digits + sizeof digits, value.get<uint64_t>());
      out.append(digits, r.ptr);
      return;
    }
    default: out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

BridgeReply bridge_reply(const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return {BridgeReply::Form::Text, is_valid_utf8(text) ? text : utf8_lossy(text)};
  }
  std::string out;
  append_json(out, value);
  return {BridgeReply::Form::Json, std::move(out)};
}

BridgeReply bridge_error_reply(std::string_view error) {
  // The engine takes an error message as a C string: a NUL would cut it short.
  std::string text = is_valid_utf8(error) ? std::string(error) : utf8_lossy(error);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return {BridgeReply::Form::Error, std::move(text)};
}

bool bridge_message_too_long(std::string_view text) {
  // Every unit takes at least one byte; a character of four bytes takes two units.
  if (text.size() <= kMaxBridgeMessageUnits) return false;
  size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xc0) != 0x80) units += b >= 0xf0 ? 2 : 1;
  }
  return units > kMaxBridgeMessageUnits;
}

std::string bridge_message_too_large() {
  return "Bridge message too large (more than " + std::to_string(kMaxBridgeMessageUnits) + " characters)";
}

std::string echoed_name(std::string_view name) {
  if (name.size() <= kMaxEchoedName) return std::string(name);
  size_t cut = kMaxEchoedName;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "…";
}

}  // namespace airgauge
