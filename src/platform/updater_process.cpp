#include "platform/updater_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace airgauge {

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::variant<InstallLock, InstallLock::Busy, std::string> InstallLock::acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::string(std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Busy{};
    return std::string(std::strerror(e));
  }
  return InstallLock(fd);
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool sync_file_system(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::string> start_after_exit(const std::filesystem::path& program) {
  // Everything the children use is prepared before fork: after it only async-signal-safe calls.
  const std::string path = program.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) return std::string("pidfd_open: ") + std::strerror(errno);

  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(self);
    return std::string("fork: ") + std::strerror(e);
  }
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // The new program must not inherit a worker thread's signal mask or the ignored SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // Hold nothing of the old process (pipes, sockets, the display) while waiting for its end.
    if (::dup2(self, 3) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    struct pollfd pfd{3, POLLIN, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(3);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  ::close(self);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("could not start the new version");
  return std::nullopt;
}

}  // namespace airgauge
