#pragma once
// Small text helpers shared across the host.
#include <string>
#include <string_view>

namespace airgauge {

bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// Trims Unicode white space at both ends (ASCII and the common Unicode spaces).
std::string_view trim_ws(std::string_view s);

// Deeper JSON than this is refused before parsing: copying a parsed value recurses per level.
inline constexpr size_t kMaxJsonDepth = 128;
// True when the brackets of a JSON text nest at most limit deep (brackets inside strings not counted).
bool json_nesting_within(std::string_view text, size_t limit);

}  // namespace airgauge
