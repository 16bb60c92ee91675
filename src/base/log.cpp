#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/folders.h"

namespace airgauge {
namespace {

// Set while this thread writes an entry: a log call from inside (the panic hook) is skipped
// instead of waiting for a lock its own thread holds.
thread_local bool t_in_log = false;

LogWriter& process_log() {
  static LogWriter* writer = new LogWriter(log_file_path());
  return *writer;
}

std::string local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

LogWriter::LogWriter(std::filesystem::path path) : path_(std::move(path)) {
  create_private_dirs(path_.parent_path());
  open_file();
}

LogWriter::~LogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void LogWriter::open_file() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void LogWriter::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const std::string base = path_.string();
  for (int k = kGenerations; k >= 1; --k) {
    const std::string target = base + "." + std::to_string(k);
    if (k == kGenerations) ::unlink(target.c_str());
    const std::string source = k == 1 ? base : base + "." + std::to_string(k - 1);
    struct stat st;
    if (::stat(source.c_str(), &st) == 0) ::rename(source.c_str(), target.c_str());
  }
  open_file();
}

void LogWriter::write(std::string_view level, std::string_view tag, std::string_view message) {
  if (t_in_log) return;
  t_in_log = true;
  {
    std::lock_guard lock(mutex_);
    if (!poisoned_) {
      try {
        struct stat st;
        if (::stat(path_.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_size) >= kRotateBytes)
          rotate();
        if (fd_ >= 0) {
          std::string line;
          line.reserve(32 + tag.size() + message.size());
          line += local_time_now();
          line += ' ';
          line += level;
          line += " [";
          line += tag;
          line += "] ";
          line += message;
          line += '\n';
          ssize_t n;
          do {
            n = ::write(fd_, line.data(), line.size());
          } while (n < 0 && errno == EINTR);
        }
      } catch (...) {
        poisoned_ = true;
      }
    }
  }
  t_in_log = false;
}

void log_info(std::string_view tag, std::string_view message) { process_log().write("INFO ", tag, message); }
void log_warn(std::string_view tag, std::string_view message) { process_log().write("WARN ", tag, message); }
void log_debug(std::string_view tag, std::string_view message) { process_log().write("DEBUG", tag, message); }
void log_error(std::string_view tag, std::string_view message) { process_log().write("ERROR", tag, message); }

}  // namespace airgauge
