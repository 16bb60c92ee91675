#pragma once
// Unicode case mapping, which the C++ library does not offer for UTF-8 text.
#include <string>
#include <string_view>

namespace airgauge {

// Full Unicode lower case of valid UTF-8 text (GLib's tables); the text unchanged when that fails.
std::string utf8_to_lower(std::string_view valid_utf8);

}  // namespace airgauge
