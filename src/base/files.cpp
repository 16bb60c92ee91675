#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

namespace airgauge {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

FileText read_file_text(const std::filesystem::path& path) {
  FileText out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) out.missing = true;
    else out.error = os_error_text(errno);
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = os_error_text(errno);
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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

}  // namespace airgauge
