#pragma once
// Child processes. Every child is started by one long-lived spawner thread, so that its parent-death
// signal (SIGKILL) fires only when the host process ends. Until its exec it shares the host's memory
// instead of copying it, so a large host starts children as fast as a small one. It runs in a process
// group of its own, every descriptor of ours is close-on-exec, and it is watched and reaped through a
// pidfd taken at spawn, never through a global SIGCHLD reaper (GLib and WebKit reap their own children).
// A child for a job slot runs under a guardian (SpawnOptions::guarded) that holds its whole tree.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/files.h"
#include "platform/runtime.h"

namespace airgauge {

// Makes sure SIGPIPE is ignored, so that writing to a child that has exited is an error, not death.
void ignore_sigpipe();

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  std::filesystem::path program;  // a name without "/" is looked up in the host's PATH
  std::vector<std::string> args;  // after argv[0], each passed as its own element
  // Set on top of the inherited environment, replacing inherited values of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;  // inherited variables left out
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // When set, the child runs under a guardian process, the subreaper of the child's tree, that ends
  // every process of the tree (also those that called setsid) when the child exits, when the job is
  // ended (Child::kill, kill_group, or the last handle dropped) and when the host dies. The handle
  // then waits for the guardian, which ends with the child's own status once the tree is gone.
  bool guarded = false;
  // When set, the child is not killed when the host process ends.
  bool outlive_host = false;
};

struct ExitStatus {
  int code = -1;    // exit code, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
  bool success() const { return signal == 0 && code == 0; }
};

// The handle of one child, taken at spawn. Signals go through the pidfd, or to the child's process
// group only while the child has not been reaped (a zombie still holds its pid and group id, so neither
// can have been reused). Dropping the handle neither kills nor reaps the child, unless it is guarded:
// then the handle holds the job, which ends with the last one.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool guarded() const { return static_cast<bool>(control_); }

  UniqueFd take_stdin() { return std::move(in_); }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // SIGKILL to the child alone (a guarded child: to its whole tree); false when it has already been
  // reaped or the signal failed.
  bool kill();
  // SIGKILL to the child and to every process of its group (a guarded child: of its tree); nothing
  // once the child has been reaped.
  void kill_group();
  // True while the child has not been reaped (it may have exited and wait as a zombie).
  bool unreaped() const;

  // Waits until the child has exited, without reaping it.
  Task<void> exited();
  // Waits for the exit and reaps the child; several waiters all get the same status.
  Task<ExitStatus> wait();
  // Kills the child's group and reaps the child: how a run given up at its limit ends, leaving no zombie.
  Task<ExitStatus> end();
  // Reaps the child when it has exited; none while it still runs.
  std::optional<ExitStatus> try_wait();
  // Blocks the calling thread until the child has exited and reaps it.
  ExitStatus wait_blocking();

 private:
  friend std::variant<std::shared_ptr<Child>, std::string> spawn(const SpawnOptions&);
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  std::optional<ExitStatus> reap(bool block);
  bool end_job();

  pid_t pid_;         // the child's own pid, also when guarded
  UniqueFd pidfd_;    // the process waited for: the child, or its guardian
  UniqueFd control_;  // a guarded child's job: a byte on it, or its close, ends the job
  UniqueFd in_, out_, err_;
  mutable std::mutex mutex_;  // orders signals against reaping
  std::optional<ExitStatus> status_;
};

// The first executable file called name in the folders of a search path in PATH's form (empty entries
// are skipped); its full path.
std::optional<std::string> find_program(const std::string& name, std::string_view search_path);

// Starts a child; the operating system's error text when it cannot be started.
std::variant<std::shared_ptr<Child>, std::string> spawn(const SpawnOptions& options);

// Runs a child to its end on the calling thread, its output collected and discarded; its exit status,
// or none when it could not be started.
std::optional<ExitStatus> run_blocking(const SpawnOptions& options);

// A line reader over a pipe for tasks: an 8 KiB read buffer, lines without length limit.
class PipeLineReader {
 public:
  explicit PipeLineReader(UniqueFd fd);
  ~PipeLineReader();
  // The next line without its "\n" and a "\r" before it (the last line may lack its "\n"); none at the
  // end of the output or on a read error.
  Task<std::optional<std::string>> next_line();
  // Everything up to the end of the output.
  Task<std::string> read_to_end();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The write end of a pipe to a child. A write that cannot finish within its deadline (a child that has
// stopped reading) fails, and the pipe then counts as broken, since part of a line may be written.
class PipeWriter {
 public:
  explicit PipeWriter(UniqueFd fd);
  ~PipeWriter();
  // Writes all bytes; the error text on failure.
  Task<std::optional<std::string>> write_all(std::string bytes, std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace airgauge
