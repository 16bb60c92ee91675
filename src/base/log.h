#pragma once
// The program's log: one file under the data folder, written whole-line under one process-wide lock,
// rolled over by size into four older generations. Failures are never reported.
#include <filesystem>
#include <mutex>
#include <string_view>

namespace airgauge {

void log_info(std::string_view tag, std::string_view message);
void log_warn(std::string_view tag, std::string_view message);
void log_debug(std::string_view tag, std::string_view message);
void log_error(std::string_view tag, std::string_view message);

// One log file and its generations; the process's log is one of these at log_file_path().
class LogWriter {
 public:
  static constexpr unsigned long long kRotateBytes = 1'000'000;
  static constexpr int kGenerations = 4;

  explicit LogWriter(std::filesystem::path path);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // level is one of "INFO ", "WARN ", "DEBUG", "ERROR".
  void write(std::string_view level, std::string_view tag, std::string_view message);
  const std::filesystem::path& path() const { return path_; }

 private:
  void open_file();
  void rotate();

  std::filesystem::path path_;
  std::mutex mutex_;
  bool poisoned_ = false;
  int fd_ = -1;
};

}  // namespace airgauge
