#include "platform/job_slots.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <vector>

namespace airgauge {
namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<Child> child;
};

Slot& slot_at(int slot) {
  static Slot slots[2];
  return slots[slot == 1 ? 1 : 0];
}

void end_job(const std::shared_ptr<Child>& child) {
  if (!child) return;
  child->kill_group();
  if (!child->job_marker().empty()) kill_marked_processes(child->job_marker());
}

std::string read_environ(int dir_fd, const char* pid) {
  std::string path = std::string(pid) + "/environ";
  int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool carries(const std::string& environ_block, const std::string& entry) {
  size_t pos = 0;
  while (pos < environ_block.size()) {
    size_t end = environ_block.find('\0', pos);
    if (end == std::string::npos) end = environ_block.size();
    if (environ_block.compare(pos, end - pos, entry) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::string new_job_marker(int slot) {
  static std::atomic<unsigned long> serial{0};
  return fmt::format("{}.{}.{}", ::getpid(), slot, ++serial);
}

std::optional<std::string> assign_to_job_object(int slot, const std::shared_ptr<Child>& child) {
  if (!child || !child->unreaped())
    return fmt::format("process {} has already ended", child ? child->pid() : 0);
  std::shared_ptr<Child> old;
  {
    Slot& s = slot_at(slot);
    std::lock_guard l(s.mutex);
    old = std::exchange(s.child, child);
  }
  if (old != child) end_job(old);
  return std::nullopt;
}

void release_job_slot(int slot) {
  std::shared_ptr<Child> old;
  {
    Slot& s = slot_at(slot);
    std::lock_guard l(s.mutex);
    old = std::move(s.child);
    s.child.reset();
  }
  end_job(old);
}

void close_job_slots() {
  release_job_slot(0);
  release_job_slot(1);
}

void kill_marked_processes(const std::string& marker) {
  const std::string entry = "AIRGAUGE_JOB=" + marker;
  const pid_t self = ::getpid();
  // Processes may fork while they are being killed: sweep until a pass finds none.
  for (int round = 0; round < 8; ++round) {
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    DIR* dir = ::fdopendir(proc);
    if (!dir) {
      ::close(proc);
      return;
    }
    int killed = 0;
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0' || pid == self) continue;
      if (!carries(read_environ(proc, e->d_name), entry)) continue;
      // Pin the process with a pidfd, then check again that it is the one that carries the marker.
      int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
      if (pidfd < 0) continue;
      if (carries(read_environ(proc, e->d_name), entry) &&
          ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
        ++killed;
      ::close(pidfd);
    }
    ::closedir(dir);
    if (killed == 0) return;
    ::usleep(2000);
  }
}

}  // namespace airgauge
