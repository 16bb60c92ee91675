#include "base/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace airgauge {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool equal_ascii_ci(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

fs::path home_dir() {
  if (auto v = env_value("USERPROFILE")) return *v;
  if (auto v = env_value("HOME")) return *v;
  return {};
}

std::variant<fs::path, std::string> data_dir() {
  fs::path home = home_dir();
  if (home.empty()) return std::string("Could not determine home directory");
  return home / ".airgauge";
}

std::optional<fs::path> alternate_data_dir() {
  auto profile = env_value("USERPROFILE");
  auto home = env_value("HOME");
  std::string home_first = home ? *home : (profile ? *profile : "");
  std::string profile_first = profile ? *profile : (home ? *home : "");
  if (home_first.empty()) return std::nullopt;
  if (equal_ascii_ci(home_first, profile_first)) return std::nullopt;
  return fs::path(home_first) / ".airgauge";
}

fs::path log_file_path() { return home_dir() / ".airgauge" / "logs" / "windows-app.log"; }

void create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  create_private_dirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

bool write_private_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode of open() applies only to a new file; one that is replaced keeps its own.
  (void)::fchmod(fd, 0600);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace airgauge
