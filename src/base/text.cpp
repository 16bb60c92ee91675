#include "base/text.h"

#include <cstdint>

namespace airgauge {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_seq(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; }
  else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; }
  else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string_view trim_ws(std::string_view s) {
  auto ws_len_front = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (t.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xa0)) return 2;
    if (t.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(t[1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(t[2]);
      if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
    }
    if (t.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(t[1]) == 0x81 && static_cast<unsigned char>(t[2]) == 0x9f) return 3;
    if (t.size() >= 3 && c == 0xe3 && static_cast<unsigned char>(t[1]) == 0x80 && static_cast<unsigned char>(t[2]) == 0x80) return 3;
    if (t.size() >= 3 && c == 0xe1 && static_cast<unsigned char>(t[1]) == 0x9a && static_cast<unsigned char>(t[2]) == 0x80) return 3;
    return 0;
  };
  auto ws_len_back = [&](std::string_view t) -> size_t {
    for (size_t n = 1; n <= 3 && n <= t.size(); ++n) {
      std::string_view tail = t.substr(t.size() - n);
      if (ws_len_front(tail) == n) return n;
    }
    return 0;
  };
  while (size_t n = ws_len_front(s)) s.remove_prefix(n);
  while (size_t n = ws_len_back(s)) s.remove_suffix(n);
  return s;
}

bool json_nesting_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace airgauge
