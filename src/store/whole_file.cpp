#include "store/whole_file.h"

#include <cstring>

#include "base/text.h"

namespace airgauge {

FileText read_whole_file(const std::filesystem::path& path) { return read_file_text(path, kMaxCaptureFileBytes); }

bool is_valid_utf8_fast(std::string_view text) {
  // Skip ASCII a word at a time, then check the rest strictly; any non-ASCII byte goes to the full check.
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i >= n) return true;
    // A run with non-ASCII bytes: validate up to the next ASCII byte (a sequence never contains one).
    size_t j = i;
    while (j < n && static_cast<unsigned char>(text[j]) >= 0x80) ++j;
    if (!is_valid_utf8(text.substr(i, j - i))) return false;
    i = j;
  }
}

}  // namespace airgauge
