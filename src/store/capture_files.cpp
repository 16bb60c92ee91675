#include "store/capture_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "platform/process.h"
#include "base/text.h"
#include "store/capture_records.h"
#include "store/captures_dir.h"
#include "store/whole_file.h"

namespace airgauge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The capture tool serialises its registry writes with an exclusive flock on this file.
constexpr const char* kRegistryLockFile = ".captures.json.lock";
// Every writer of the registry, this program and the capture tool, writes its new text to a file
// named so, then renames it over captures.json.
constexpr std::string_view kRegistryTemporaryPrefix = "captures.json.tmp-";

bool strictly_inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // the empty last element of a folder path ending in a separator
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// An exclusive flock, waited for at most `limit`: a holder that never lets go (a tool stuck on a
// FIFO, a stopped process) must not hold up the commands queued behind ours.
class FileLock {
 public:
  FileLock(const fs::path& path, std::chrono::milliseconds limit)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) {
      error_ = os_error_text(errno);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK && err != EINTR) {
        error_ = os_error_text(err);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        error_ = fmt::format("still held by another process after {} ms", limit.count());
      } else {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        continue;
      }
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string error_;
};

}  // namespace

std::variant<ContainedCapture, std::string> contained_capture(const std::string& file, const char* denied) {
  auto dir_or = captures_dir();
  if (auto* e = std::get_if<std::string>(&dir_or)) return *e;
  const fs::path& dir = std::get<fs::path>(dir_or);
  // The system would act on the name cut at its first NUL, another file than the one named.
  if (file.find('\0') != std::string::npos) return std::string(denied);
  std::error_code ec;
  const fs::path canonical_file = fs::canonical(dir / file, ec);
  if (ec) return fmt::format("File not found: {}", os_error_text(ec.value()));
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) return fmt::format("Captures dir error: {}", os_error_text(ec.value()));
  struct stat st;
  if (!strictly_inside(canonical_file, canonical_dir) || ::stat(canonical_file.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return std::string(denied);
  return ContainedCapture{dir, dir / file, canonical_file};
}

std::variant<std::string, std::string> read_capture(const std::string& file) {
  auto found = contained_capture(file, "Access denied: path outside captures directory");
  if (auto* e = std::get_if<std::string>(&found)) return std::variant<std::string, std::string>(std::in_place_index<1>, *e);
  FileText text = read_whole_file(std::get<ContainedCapture>(found).canonical);
  std::optional<std::string> error = text.error;
  if (text.missing) error = os_error_text(ENOENT);
  else if (!error && !is_valid_utf8_fast(text.text)) error = "stream did not contain valid UTF-8";
  if (error)
    return std::variant<std::string, std::string>(std::in_place_index<1>, fmt::format("Failed to read {}: {}", file, *error));
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(text.text));
}

std::string throughput_raw_name(std::string_view capture_file) {
  while (capture_file.ends_with(".csv")) capture_file.remove_suffix(4);
  return fmt::format("{}_throughput_raw.csv", capture_file);
}

std::optional<std::string> delete_capture(const std::string& file) {
  auto found = contained_capture(file, "Access denied");
  if (auto* e = std::get_if<std::string>(&found)) return *e;
  const ContainedCapture& capture = std::get<ContainedCapture>(found);
  const fs::path& dir = capture.folder;
  // unlink, never a removal that could take a folder with it.
  if (::unlink(capture.joined.c_str()) != 0) return fmt::format("Failed to delete: {}", os_error_text(errno));

  (void)::unlink((dir / throughput_raw_name(file)).c_str());

  // The listing shows only captures whose CSV exists: with the CSV gone the capture is deleted, and
  // an entry left behind is only noted.
  if (auto e = remove_from_registry_file(dir, file))
    log_warn("CaptureStore", fmt::format("{} deleted, but its entry stays in {}: {}", file, kCaptureRegistryFile, *e));
  return std::nullopt;
}

std::vector<json> remove_registry_entry(std::vector<json> elements, const std::string& file) {
  std::erase_if(elements, [&](const json& e) {
    if (!e.is_object()) return false;
    auto it = e.find("file");
    return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == file;
  });
  return elements;
}

std::optional<std::string> remove_from_registry_file(const fs::path& folder, const std::string& file,
                                                      std::chrono::milliseconds lock_limit) {
  const fs::path path = folder / kCaptureRegistryFile;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Read under the lock, so an entry the capture tool adds meanwhile is either in what we read or
  // written after our rename; never lost between the two.
  FileLock lock(folder / kRegistryLockFile, lock_limit);
  if (!lock.held()) return fmt::format("{}: {}", kRegistryLockFile, lock.error());
  FileText text = read_file_text(path);
  if (text.missing || text.error || !is_valid_utf8(text.text) || !json_nesting_within(text.text, kMaxJsonDepth))
    return std::nullopt;
  json parsed = json::parse(text.text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<json> elements(parsed.begin(), parsed.end());
  const json out(remove_registry_entry(std::move(elements), file));
  // nlohmann::json keeps object keys in ascending byte order.
  const std::string bytes = out.dump(2, ' ', false, json::error_handler_t::replace);

  const fs::path tmp = folder / fmt::format("{}{}", kRegistryTemporaryPrefix, ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (fd < 0) return os_error_text(errno);
  errno = 0;
  int err = write_all(fd, bytes) && ::fsync(fd) == 0 ? 0 : (errno ? errno : EIO);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return os_error_text(err);
  }
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

void remove_stale_registry_temporaries() {
  auto dir_or = captures_dir();
  if (!std::holds_alternative<fs::path>(dir_or)) return;
  std::error_code ec;
  fs::directory_iterator it(std::get<fs::path>(dir_or), ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(kRegistryTemporaryPrefix))
      (void)remove_stale_temporary(it->path(), std::chrono::minutes(1));
}

}  // namespace airgauge
