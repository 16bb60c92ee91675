#include "platform/unicode.h"

#include <glib.h>

namespace airgauge {

std::string utf8_to_lower(std::string_view valid_utf8) {
  g_autofree char* lower = g_utf8_strdown(valid_utf8.data(), static_cast<gssize>(valid_utf8.size()));
  return lower ? std::string(lower) : std::string(valid_utf8);
}

}  // namespace airgauge
