#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

namespace airgauge {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

FileText read_file_text(const std::filesystem::path& path, uint64_t max_bytes) {
  FileText out;
  // Non-blocking, so that a FIFO without a writer cannot hold the caller; checked before any read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) out.missing = true;
    else out.error = os_error_text(errno);
    return out;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    out.error = os_error_text(errno);
  } else if (S_ISDIR(st.st_mode)) {
    out.error = os_error_text(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    out.error = "not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    out.error = fmt::format("larger than {} bytes", max_bytes);
  } else {
    // Files under /proc report no size: the size is a hint, the cap is checked as the bytes arrive.
    out.text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t used = 0;
    for (;;) {
      if (used == out.text.size()) {
        if (used > max_bytes) {
          out.error = fmt::format("larger than {} bytes", max_bytes);
          break;
        }
        out.text.resize(std::min<uint64_t>(out.text.size() * 2 + 65536, max_bytes + 1));
      }
      ssize_t n = ::read(fd, out.text.data() + used, out.text.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.error = os_error_text(errno);
        break;
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    out.text.resize(used);
  }
  ::close(fd);
  if (out.error) out.text.clear();
  return out;
}

std::optional<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp{}", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fmt::format("write {}: {}", tmp.string(), os_error_text(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fmt::format("write {}: {}", tmp.string(), os_error_text(err));
  };
  // A left-over temporary file keeps its own mode; the umask may have narrowed a new one.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fmt::format("write {}: {}", tmp.string(), os_error_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fmt::format("rename into {}: {}", path.string(), os_error_text(err));
  }
  return std::nullopt;
}

bool remove_stale_temporary(const std::filesystem::path& path, std::chrono::seconds age) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - st.st_mtim.tv_sec < age.count()) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace airgauge
