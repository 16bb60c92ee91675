#include "store/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/text.h"

namespace airgauge {

std::optional<std::string> read_whole_file(const std::filesystem::path& path, uint64_t size_hint) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (size_hint == 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) size_hint = static_cast<uint64_t>(st.st_size);
  std::string text;
  text.resize(size_hint + 1);  // one spare byte: a file that grew shows up without a second pass
  size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2 + 65536);
    ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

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
