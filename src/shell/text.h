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

}  // namespace airgauge
