#pragma once
// What the self-updater needs of the operating system: the running program's own file, an exclusive
// lock on the install folder, and starting the new version once this process has ended.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace airgauge {

// The running executable with every link resolved, or nothing.
std::optional<std::filesystem::path> running_executable();

// An exclusive, non-blocking lock held while the object lives. Other holders: another install in this
// process or in another copy of the program.
class InstallLock {
 public:
  // The lock, or the error text: "busy" when someone else holds it.
  struct Busy {};
  // path is a folder (or a file) that exists; nothing is created.
  static std::variant<InstallLock, Busy, std::string> acquire(const std::filesystem::path& path);
  InstallLock(InstallLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Flushes the file system holding path to disk; false on failure.
bool sync_file_system(const std::filesystem::path& path);

// Starts program, in a session of its own with its standard streams on /dev/null and this process's
// environment, as soon as this process has ended. Nothing on success, else the error text.
std::optional<std::string> start_after_exit(const std::filesystem::path& program);

}  // namespace airgauge
