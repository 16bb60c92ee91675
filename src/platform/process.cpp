#include "platform/process.h"

#include "platform/async_sync.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_set>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace airgauge {

// The guardian program's image (generated at build time from src/platform/guardian).
extern const unsigned char kGuardianImage[];
extern const std::size_t kGuardianImageSize;

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// All children are started on this thread. It never ends, so a child's parent-death signal fires only when the
// whole host process ends, whichever thread asked for the child.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();
    return *s;
  }
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard l(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "airgauge-spawn");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock l(mutex_);
          cv_.wait(l, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// What a guardian reports once: the child's pid and 0 when it runs, or 0 and an errno.
struct GuardianReport {
  int32_t pid;
  int32_t error;
};

// The guardian's descriptors besides the child's three, as it expects them.
constexpr int kGuardianControlFd = 3;
constexpr int kGuardianReportFd = 4;

// What the child needs, prepared before it starts (the child may not allocate).
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdio[3];  // descriptor to put at 0, 1, 2, or -1 to keep the inherited one
  int error_pipe;  // gets the errno of a failed start: an int, or a GuardianReport for a guardian
  pid_t parent;
  bool outlive_host;
  sigset_t child_mask;  // the signal mask the program starts with
  // A guardian: its image, and the two pipes it gets at 3 and 4.
  int guardian_image = -1;
  int control = -1;
  int report = -1;
};

// The child runs in the host's memory, on a stack of its own, until its exec (clone with CLONE_VM and
// CLONE_VFORK): nothing of the host is copied, and the spawner thread waits meanwhile. The code below
// therefore makes raw system calls only: no libc state, no sanitizer interceptor and no sanitizer
// instrumentation may touch the host's memory from the child.
#define AIRGAUGE_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// The kernel's struct sigaction, for rt_sigaction without libc's wrapper.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr size_t kKernelSigsetSize = sizeof(KernelSigaction::mask);

[[noreturn]] AIRGAUGE_CHILD_CODE void fail_start(const ChildPlan& plan, int e) {
  if (plan.guardian_image >= 0) {
    GuardianReport r{0, e};
    ::syscall(SYS_write, plan.error_pipe, &r, sizeof r);
  } else {
    ::syscall(SYS_write, plan.error_pipe, &e, sizeof e);
  }
  ::syscall(SYS_exit, 127);
  __builtin_unreachable();
}

sigset_t guardian_signals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGCHLD);
  sigaddset(&s, SIGHUP);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

AIRGAUGE_CHILD_CODE int child_dup(int fd, int target) {
  if (fd == target) return static_cast<int>(::syscall(SYS_fcntl, fd, F_SETFD, 0));
  return static_cast<int>(::syscall(SYS_dup3, fd, target, 0));
}

// Runs in the child, which starts with every signal blocked (see clone_child).
[[noreturn]] AIRGAUGE_CHILD_CODE int child_after_clone(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  const bool guardian = plan.guardian_image >= 0;
  ::syscall(SYS_setpgid, 0, 0);
  if (!plan.outlive_host) {
    // A guardian catches the host's death (it ends its tree first); a plain child just dies with it.
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, guardian ? SIGHUP : SIGKILL, 0, 0, 0);
    if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit, 127);
  }
  // Every handler back to its default before any signal is let through: a host handler must never run
  // here. The handler table is the child's own copy (no CLONE_SIGHAND).
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, kKernelSigsetSize);
  }
  // A guardian reads its signals from a signalfd: they stay blocked across the exec, so none is lost.
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan.child_mask, nullptr, kKernelSigsetSize);
  for (int i = 0; i < 3; ++i) {
    if (plan.stdio[i] >= 0 && child_dup(plan.stdio[i], i) < 0) fail_start(plan, errno);
  }
  int first_closed = 3;
  int image = plan.guardian_image;
  if (guardian) {
    // Through copies above the targets, so that no move overwrites another's source (the image too).
    image = static_cast<int>(::syscall(SYS_fcntl, plan.guardian_image, F_DUPFD_CLOEXEC, 10));
    const int control = static_cast<int>(::syscall(SYS_fcntl, plan.control, F_DUPFD, 10));
    const int report = static_cast<int>(::syscall(SYS_fcntl, plan.report, F_DUPFD, 10));
    if (image < 0 || control < 0 || report < 0 || child_dup(control, kGuardianControlFd) < 0 ||
        child_dup(report, kGuardianReportFd) < 0)
      fail_start(plan, errno);
    first_closed = kGuardianReportFd + 1;
  }
  if (::syscall(SYS_close_range, static_cast<unsigned>(first_closed), ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = first_closed; fd < 4096; ++fd) {
      long flags = ::syscall(SYS_fcntl, fd, F_GETFD);
      if (flags >= 0) ::syscall(SYS_fcntl, fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  if (guardian) ::syscall(SYS_execveat, image, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  else ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
  fail_start(plan, errno);
}

// Starts the child on the spawner thread; returns once it has exec'd or exited. Its pid, or -1 with
// errno set.
pid_t clone_child(ChildPlan& plan) {
  // One stack serves every child: the spawner thread starts one at a time and waits for its exec.
  static constexpr size_t kStackSize = 256 * 1024;
  static char* const stack = [] {
    void* p = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return static_cast<char*>(nullptr);
    ::mprotect(p, 4096, PROT_NONE);  // a guard page below it
    return static_cast<char*>(p);
  }();
  if (!stack) return -1;
  // Blocked across the clone, so that no handler of the host runs in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer cannot follow a child sharing the host's memory; under it, a plain fork.
  const pid_t pid = ::fork();
  if (pid == 0) child_after_clone(&plan);
#else
  const pid_t pid = ::clone(child_after_clone, stack + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
#endif
  const int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return pid;
}

// The guardian's program in a sealed memory file, made once for the host's life; the error text when
// it cannot be made.
std::variant<int, std::string> guardian_image() {
  static const std::variant<int, std::string> image = []() -> std::variant<int, std::string> {
    int fd = static_cast<int>(::syscall(SYS_memfd_create, "airgauge-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
    if (fd < 0 && errno == EINVAL)  // kernels before 6.3 know no MFD_EXEC; their memory files are executable
      fd = static_cast<int>(::syscall(SYS_memfd_create, "airgauge-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd < 0) return fmt::format("Could not prepare the job guardian: {}", os_error_text(errno));
    UniqueFd owned(fd);
    size_t done = 0;
    while (done < kGuardianImageSize) {
      ssize_t n = ::write(fd, kGuardianImage + done, kGuardianImageSize - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fmt::format("Could not prepare the job guardian: {}", os_error_text(errno));
      done += static_cast<size_t>(n);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return owned.release();
  }();
  return image;
}

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

struct Pipe {
  UniqueFd read, write;
  static std::optional<Pipe> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
};

std::optional<ExitStatus> status_from(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.code = -1;
    s.signal = info.si_status;
  }
  return s;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, std::string_view search_path) {
  std::string_view rest = search_path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      std::error_code ec;
      // A folder passes the execute check too.
      if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Child::~Child() {
  // Reap a child that has already exited so it does not linger as a zombie; a running one is left alone,
  // but a guarded one's job ends as its control pipe closes here.
  if (!status_) reap(false);
}

bool Child::unreaped() const {
  std::lock_guard l(mutex_);
  return !status_;
}

bool Child::end_job() {
  // The guardian kills the child and then the rest of its tree; the pipe is non-blocking, and a full
  // one holds a byte already.
  ssize_t n;
  do {
    n = ::write(control_.get(), "k", 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 || (n < 0 && errno == EAGAIN);
}

bool Child::kill() {
  std::lock_guard l(mutex_);
  if (status_) return false;
  if (control_) return end_job();
  return pidfd_send_signal(pidfd_.get(), SIGKILL) == 0;
}

void Child::kill_group() {
  std::lock_guard l(mutex_);
  if (status_) return;
  if (control_) {
    end_job();
    return;
  }
  ::kill(-pid_, SIGKILL);
  pidfd_send_signal(pidfd_.get(), SIGKILL);
}

std::optional<ExitStatus> Child::reap(bool block) {
  if (block) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard l(mutex_);
  if (status_) return status_;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Nothing left to reap (someone else took it): count it as gone.
    status_ = ExitStatus{};
    return status_;
  }
  status_ = status_from(info);
  return status_;
}

std::optional<ExitStatus> Child::try_wait() { return reap(false); }

ExitStatus Child::wait_blocking() {
  for (;;) {
    if (auto s = reap(true)) return *s;
  }
}

Task<void> Child::exited() {
  if (!unreaped()) co_return;
  pollfd now{pidfd_.get(), POLLIN, 0};
  if (::poll(&now, 1, 0) > 0) co_return;
  int fd = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    auto wait_for_exit = [this] {
      pollfd p{pidfd_.get(), POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      return true;
    };
    (void)co_await on_blocking_pool(std::move(wait_for_exit));
    co_return;
  }
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, fd);
  boost::system::error_code ec;
  co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

Task<ExitStatus> Child::wait() {
  for (;;) {
    co_await exited();
    if (auto s = reap(false)) co_return *s;
    // exited() also returns when its wait was cancelled: end with the cancellation, never wait again.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

Task<ExitStatus> Child::end() {
  kill_group();
  co_return co_await wait();
}

std::variant<std::shared_ptr<Child>, std::string> spawn(const SpawnOptions& options) {
  ignore_sigpipe();

  std::string path = options.program.string();
  if (path.find('/') == std::string::npos) {
    auto found = find_in_path(path);
    if (!found) return os_error_text(ENOENT);
    path = *found;
  }

  std::vector<std::string> argv_store;
  argv_store.push_back(options.program.string());
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_store;
  {
    std::unordered_set<std::string> replaced;
    for (const auto& [k, v] : options.env) replaced.insert(k);
    for (const auto& k : options.env_remove) replaced.insert(k);
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string key(entry.substr(0, eq));
      if (!replaced.count(key)) env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
  }
  int image_fd = -1;
  if (options.guarded) {
    auto image = guardian_image();
    if (auto* e = std::get_if<std::string>(&image)) return *e;
    image_fd = std::get<int>(image);
    // The guardian's own name, then the child's program and its argv.
    argv_store.insert(argv_store.begin(), {"airgauge-guard", path});
  }
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd null_fd;
  if (options.in == Stdio::Null || options.out == Stdio::Null || options.err == Stdio::Null) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return os_error_text(errno);
  }
  std::optional<Pipe> pipes[3];
  const Stdio modes[3] = {options.in, options.out, options.err};
  ChildPlan plan{};
  for (int i = 0; i < 3; ++i) {
    plan.stdio[i] = -1;
    if (modes[i] == Stdio::Null) plan.stdio[i] = null_fd.get();
    if (modes[i] == Stdio::Pipe) {
      pipes[i] = Pipe::make();
      if (!pipes[i]) return os_error_text(errno);
      plan.stdio[i] = i == 0 ? pipes[i]->read.get() : pipes[i]->write.get();
    }
  }
  auto error_pipe = Pipe::make();
  if (!error_pipe) return os_error_text(errno);
  std::optional<Pipe> control;
  if (options.guarded) {
    control = Pipe::make();
    if (!control) return os_error_text(errno);
    plan.guardian_image = image_fd;
    plan.control = control->read.get();
    plan.report = error_pipe->write.get();
  }
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.error_pipe = error_pipe->write.get();
  plan.parent = ::getpid();
  plan.outlive_host = options.outlive_host;

  if (options.guarded) plan.child_mask = guardian_signals();
  else sigemptyset(&plan.child_mask);

  auto [pid, spawn_errno] = Spawner::get().run([&plan]() -> std::pair<pid_t, int> {
    pid_t p = clone_child(plan);
    return {p, p < 0 ? errno : 0};
  });
  if (pid < 0) return os_error_text(spawn_errno);
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins the race

  error_pipe->write.reset();
  if (control) control->read.reset();
  for (int i = 0; i < 3; ++i) {
    if (!pipes[i]) continue;
    if (i == 0) pipes[i]->read.reset();
    else pipes[i]->write.reset();
  }
  auto reap_failed = [pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  pid_t child_pid = pid;
  if (control) {
    // The guardian reports once the child runs (or could not be started), after the child's exec.
    GuardianReport report{};
    ssize_t n;
    do {
      n = ::read(error_pipe->read.get(), &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof report) || report.error != 0 || report.pid <= 0) {
      reap_failed();
      if (n == static_cast<ssize_t>(sizeof report) && report.error != 0) return os_error_text(report.error);
      return std::string("The job guardian ended before the child started");
    }
    child_pid = report.pid;
    int flags = ::fcntl(control->write.get(), F_GETFL);
    if (flags >= 0) ::fcntl(control->write.get(), F_SETFL, flags | O_NONBLOCK);
  }
  int child_errno = 0;
  if (!control) {
    ssize_t n;
    do {
      n = ::read(error_pipe->read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      reap_failed();
      return os_error_text(child_errno);
    }
  }

  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    int e = errno;
    // A guardian ends its child's tree when its control pipe closes, below.
    ::kill(pid, control ? SIGTERM : SIGKILL);
    reap_failed();
    return os_error_text(e);
  }
  std::shared_ptr<Child> child(new Child(child_pid, pidfd));
  if (control) child->control_ = std::move(control->write);
  if (pipes[0]) child->in_ = std::move(pipes[0]->write);
  if (pipes[1]) child->out_ = std::move(pipes[1]->read);
  if (pipes[2]) child->err_ = std::move(pipes[2]->read);
  return child;
}

std::optional<ExitStatus> run_blocking(const SpawnOptions& options) {
  SpawnOptions quiet = options;
  if (quiet.out == Stdio::Pipe) quiet.out = Stdio::Null;
  if (quiet.err == Stdio::Pipe) quiet.err = Stdio::Null;
  if (quiet.in == Stdio::Pipe) quiet.in = Stdio::Null;
  auto spawned = spawn(quiet);
  auto* child = std::get_if<std::shared_ptr<Child>>(&spawned);
  if (!child) return std::nullopt;
  return (*child)->wait_blocking();
}

// ---- reading lines ----

struct PipeLineReader::Impl {
  std::optional<asio::posix::stream_descriptor> desc;
  int raw_fd = -1;
  std::string buf;
  size_t start = 0;  // first unread byte of buf
  size_t scan = 0;   // bytes from start already known to hold no "\n"
  bool eof = false;
};

PipeLineReader::PipeLineReader(UniqueFd fd) : impl_(std::make_unique<Impl>()) { impl_->raw_fd = fd.release(); }

PipeLineReader::~PipeLineReader() {
  if (impl_ && !impl_->desc && impl_->raw_fd >= 0) ::close(impl_->raw_fd);
}

Task<std::optional<std::string>> PipeLineReader::next_line() {
  Impl& s = *impl_;
  if (!s.desc) {
    if (s.raw_fd < 0) co_return std::nullopt;
    s.desc.emplace(co_await asio::this_coro::executor, std::exchange(s.raw_fd, -1));
  }
  constexpr size_t kChunk = 8192;
  for (;;) {
    size_t nl = s.buf.find('\n', s.start + s.scan);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > s.start && s.buf[end - 1] == '\r') --end;
      std::string line = s.buf.substr(s.start, end - s.start);
      s.start = nl + 1;
      s.scan = 0;
      if (s.start == s.buf.size()) {
        s.buf.clear();
        s.start = 0;
      }
      co_return line;
    }
    s.scan = s.buf.size() - s.start;
    if (s.eof) {
      if (s.start == s.buf.size()) co_return std::nullopt;
      std::string line = s.buf.substr(s.start);
      s.buf.clear();
      s.start = s.scan = 0;
      co_return line;
    }
    if (s.start > 0 && s.start >= s.buf.size() / 2) {
      s.buf.erase(0, s.start);
      s.start = 0;
    }
    const size_t old = s.buf.size();
    s.buf.resize(old + kChunk);
    boost::system::error_code ec;
    size_t n = co_await s.desc->async_read_some(asio::buffer(s.buf.data() + old, kChunk),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    s.buf.resize(old + n);
    if (ec) s.eof = true;
  }
}

Task<std::string> PipeLineReader::read_to_end() {
  Impl& s = *impl_;
  if (!s.desc) {
    if (s.raw_fd < 0) co_return std::string();
    s.desc.emplace(co_await asio::this_coro::executor, std::exchange(s.raw_fd, -1));
  }
  while (!s.eof) {
    const size_t old = s.buf.size();
    s.buf.resize(old + 8192);
    boost::system::error_code ec;
    size_t n = co_await s.desc->async_read_some(asio::buffer(s.buf.data() + old, 8192),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    s.buf.resize(old + n);
    if (ec) s.eof = true;
  }
  std::string out = s.buf.substr(s.start);
  s.buf.clear();
  s.start = s.scan = 0;
  co_return out;
}

// ---- writing ----

struct PipeWriter::Impl {
  std::optional<asio::posix::stream_descriptor> desc;
  int raw_fd = -1;
  std::optional<std::string> broken;
};

PipeWriter::PipeWriter(UniqueFd fd) : impl_(std::make_unique<Impl>()) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  impl_->raw_fd = fd.release();
}

PipeWriter::~PipeWriter() {
  if (impl_ && !impl_->desc && impl_->raw_fd >= 0) ::close(impl_->raw_fd);
}

Task<std::optional<std::string>> PipeWriter::write_all(std::string bytes, std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  Impl& s = *impl_;
  if (s.broken) co_return s.broken;
  auto ex = co_await asio::this_coro::executor;
  if (!s.desc) s.desc.emplace(ex, std::exchange(s.raw_fd, -1));
  const int fd = s.desc->native_handle();
  const auto until = std::chrono::steady_clock::now() + deadline;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) co_return std::string("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int e = errno;
      if (done > 0) s.broken = os_error_text(e);
      co_return os_error_text(e);
    }
    if (std::chrono::steady_clock::now() >= until) break;
    asio::steady_timer timer(ex, until);
    co_await (s.desc->async_wait(asio::posix::stream_descriptor::wait_write, asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  if (done == bytes.size()) co_return std::nullopt;
  s.broken = fmt::format("write timed out after {} ms: the child is not reading its input", deadline.count());
  co_return s.broken;
}

}  // namespace airgauge
