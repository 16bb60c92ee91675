#include "update/package_unpack.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <variant>
#include <string_view>
#include <vector>

namespace airgauge {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxMetaBytes = 1 << 20;  // pax records and GNU long names
// What a package may unpack to: its files' bytes at most 64 times its own size plus 16 MiB, never
// above 1 GiB, and at most this many entries.
constexpr uint64_t kMaxUnpackedBytes = 1ull << 30;
constexpr uint64_t kUnpackRatio = 64;
constexpr uint64_t kUnpackSlackBytes = 16ull << 20;
constexpr uint64_t kMaxEntries = 200000;

class GzReader {
 public:
  explicit GzReader(const fs::path& path) : file_(gzopen(path.c_str(), "rb")) {}
  ~GzReader() {
    if (file_) gzclose(file_);
  }
  GzReader(const GzReader&) = delete;
  bool opened() const { return file_ != nullptr; }
  bool plain() const { return file_ && gzdirect(file_) == 1; }

  // Reads exactly n bytes; false at a short read or a decompression error.
  bool read(void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, 1 << 20));
      const int got = gzread(file_, p, chunk);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool skip(uint64_t n) {
    char buf[8192];
    while (n > 0) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
      if (!read(buf, chunk)) return false;
      n -= chunk;
    }
    return true;
  }

 private:
  gzFile file_;
};

uint64_t padded(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

std::optional<uint64_t> parse_number(const unsigned char* field, size_t len) {
  if (field[0] & 0x80) {  // base-256
    uint64_t v = field[0] & 0x7f;
    for (size_t i = 1; i < len; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | field[i];
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  bool any = false;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + (field[i] - '0');
    any = true;
  }
  for (; i < len; ++i)
    if (field[i] != ' ' && field[i] != 0) return std::nullopt;
  if (!any) return uint64_t{0};
  return v;
}

std::string field_text(const unsigned char* field, size_t len) {
  size_t n = 0;
  while (n < len && field[n]) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

bool checksum_ok(const unsigned char* h) {
  auto stored = parse_number(h + 148, 8);
  if (!stored) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == *stored;
}

// Splits an entry's path into its parts; an error for an absolute path or "..".
std::variant<std::vector<std::string>, std::string> entry_parts(const std::string& path) {
  if (path.empty()) return std::string("empty path");
  if (path.front() == '/') return std::string("absolute path");
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part == "..") return std::string("path leaves the package");
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

// True when a link at the given parts, pointing at target, stays inside the tree by its text alone.
bool link_target_inside(const std::vector<std::string>& link_parts, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(link_parts.size()) - 1;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    std::string_view part(target.data() + start, slash - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = slash + 1;
  }
  return true;
}

bool is_inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

class Unpacker {
 public:
  Unpacker(const fs::path& archive, fs::path dest) : in_(archive), dest_(std::move(dest)) {
    std::error_code ec;
    const uint64_t packed = fs::file_size(archive, ec);
    budget_ = ec ? 0 : std::min(kMaxUnpackedBytes, packed * kUnpackRatio + kUnpackSlackBytes);
  }

  std::optional<std::string> run() {
    if (!in_.opened()) return std::string("the package cannot be opened");
    std::error_code ec;
    if (!fs::create_directory(dest_, ec) || ec)
      return fmt::format("cannot create {}: {}", dest_.string(), ec ? ec.message() : "it exists");
    unsigned char h[kBlock];
    bool first = true;
    std::optional<std::string> long_name, long_link, pax_path, pax_link;
    std::optional<uint64_t> pax_size;
    for (;;) {
      if (!in_.read(h, kBlock)) return std::string(first ? "the package is not a gzip-compressed tar archive"
                                                         : "the package is truncated or corrupt");
      if (first && in_.plain()) return std::string("the package is not gzip-compressed");
      first = false;
      if (std::all_of(h, h + kBlock, [](unsigned char c) { return c == 0; })) break;
      if (!checksum_ok(h)) return std::string("the package is not a valid tar archive");
      auto size = parse_number(h + 124, 12);
      if (!size) return std::string("the package is not a valid tar archive");
      const char type = static_cast<char>(h[156]);

      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        if (*size > kMaxMetaBytes) return std::string("the package holds an oversized header");
        std::string data(static_cast<size_t>(*size), '\0');
        if (!in_.read(data.data(), data.size()) || !in_.skip(padded(*size) - *size))
          return std::string("the package is truncated or corrupt");
        if (type == 'L') long_name = data.substr(0, data.find('\0'));
        if (type == 'K') long_link = data.substr(0, data.find('\0'));
        if (type == 'x' && !parse_pax(data, pax_path, pax_link, pax_size))
          return std::string("the package holds a malformed extended header");
        continue;
      }

      std::string name = field_text(h, 100);
      if (std::memcmp(h + 257, "ustar", 5) == 0) {
        std::string prefix = field_text(h + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      if (long_name) name = *long_name;
      if (pax_path) name = *pax_path;
      std::string link = field_text(h + 157, 100);
      if (long_link) link = *long_link;
      if (pax_link) link = *pax_link;
      if (pax_size) size = pax_size;
      long_name.reset(), long_link.reset(), pax_path.reset(), pax_link.reset(), pax_size.reset();
      const auto mode = static_cast<mode_t>(parse_number(h + 100, 8).value_or(0644) & 0777);
      if (++entries_ > kMaxEntries) return fmt::format("the package holds more than {} entries", kMaxEntries);
      if (type == '0' || type == '\0' || type == '7') {
#pragma GCC diagnostic push
        // GCC 12 takes the copy of an engaged pax_size above for a read of an empty optional's value.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
        if (*size > budget_) return fmt::format("the package unpacks to more than {} bytes", unpacked_ + budget_);
#pragma GCC diagnostic pop
        budget_ -= *size;
        unpacked_ += *size;
      }

      if (auto err = entry(type, name, link, *size, mode)) return err;
    }
    return check_links();
  }

 private:
  static bool parse_pax(const std::string& data, std::optional<std::string>& path, std::optional<std::string>& link,
                        std::optional<uint64_t>& size) {
    size_t pos = 0;
    while (pos < data.size()) {
      size_t space = data.find(' ', pos);
      if (space == std::string::npos) return false;
      size_t len = 0;
      for (size_t i = pos; i < space; ++i) {
        if (data[i] < '0' || data[i] > '9') return false;
        len = len * 10 + static_cast<size_t>(data[i] - '0');
        if (len > data.size()) return false;
      }
      if (len <= space - pos || pos + len > data.size() || data[pos + len - 1] != '\n') return false;
      std::string record = data.substr(space + 1, pos + len - space - 2);
      size_t eq = record.find('=');
      if (eq == std::string::npos) return false;
      std::string key = record.substr(0, eq), value = record.substr(eq + 1);
      if (key == "path") path = value;
      else if (key == "linkpath") link = value;
      else if (key == "size") {
        uint64_t v = 0;
        if (value.empty()) return false;
        for (char c : value) {
          if (c < '0' || c > '9' || (v >> 59)) return false;
          v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        size = v;
      }
      pos += len;
    }
    return true;
  }

  std::optional<std::string> refuse(const std::string& name, std::string_view why) {
    std::string shown;
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return fmt::format("unsafe entry in the package: {} ({})", shown, why);
  }

  // Makes the parent folders of an entry, refusing to pass through anything but real folders.
  std::optional<std::string> make_parents(const std::string& name, const std::vector<std::string>& parts) {
    fs::path p = dest_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      p /= parts[i];
      struct stat st{};
      if (::lstat(p.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return refuse(name, "path passes through a link");
        if (!S_ISDIR(st.st_mode)) return refuse(name, "path passes through a file");
        continue;
      }
      if (::mkdir(p.c_str(), 0755) != 0) return fmt::format("cannot create {}: {}", p.string(), std::strerror(errno));
    }
    return std::nullopt;
  }

  std::optional<std::string> entry(char type, const std::string& name, const std::string& link, uint64_t size,
                                   mode_t mode) {
    // The system would act on a name cut at its first NUL ("..\0" is ".."): no such name is taken.
    if (name.find('\0') != std::string::npos) return refuse(name, "name holds a NUL");
    if (link.find('\0') != std::string::npos) return refuse(name, "link target holds a NUL");
    auto split = entry_parts(name);
    if (auto* why = std::get_if<std::string>(&split)) return refuse(name, *why);
    const auto& parts = std::get<std::vector<std::string>>(split);

    switch (type) {
      case '3':
      case '4': return refuse(name, "device file");
      case '6': return refuse(name, "FIFO");
      case '1': return refuse(name, "hard link");
      case '0':
      case '\0':
      case '7':
      case '5':
      case '2': break;
      default: return refuse(name, fmt::format("entry type '{}'", type));
    }
    if (parts.empty()) {
      if (type == '5') return std::nullopt;  // the archive's own root
      return refuse(name, "empty path");
    }
    if (auto err = make_parents(name, parts)) return err;
    fs::path target = dest_;
    for (const auto& part : parts) target /= part;

    struct stat st{};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (type == '5') {
      if (exists && !S_ISDIR(st.st_mode)) return refuse(name, "folder replaces a file or link");
      if (!exists && ::mkdir(target.c_str(), mode | 0700) != 0)
        return fmt::format("cannot create {}: {}", target.string(), std::strerror(errno));
      // The mode goes to the folder just made or checked, never through a link.
      const int dir = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir >= 0) {
        (void)::fchmod(dir, mode | 0700);
        ::close(dir);
      }
      return std::nullopt;
    }
    if (exists) {
      if (S_ISDIR(st.st_mode)) return refuse(name, "file replaces a folder");
      ::unlink(target.c_str());
    }
    if (type == '2') {
      if (!link_target_inside(parts, link)) return refuse(name, fmt::format("link to {} leaves the package", link));
      if (::symlink(link.c_str(), target.c_str()) != 0)
        return fmt::format("cannot create {}: {}", target.string(), std::strerror(errno));
      links_.push_back({name, target});
      return std::nullopt;
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fmt::format("cannot create {}: {}", target.string(), std::strerror(errno));
    std::vector<char> buf(1 << 16);
    uint64_t left = size;
    while (left > 0) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (!in_.read(buf.data(), chunk)) {
        ::close(fd);
        return std::string("the package is truncated or corrupt");
      }
      size_t done = 0;
      while (done < chunk) {
        const ssize_t w = ::write(fd, buf.data() + done, chunk - done);
        if (w < 0) {
          const int e = errno;
          ::close(fd);
          return fmt::format("cannot write {}: {}", target.string(), std::strerror(e));
        }
        done += static_cast<size_t>(w);
      }
      left -= chunk;
    }
    // No set-id bits from a package, whatever its header says.
    ::fchmod(fd, mode & 0777);
    if (::close(fd) != 0) return fmt::format("cannot write {}: {}", target.string(), std::strerror(errno));
    if (!in_.skip(padded(size) - size)) return std::string("the package is truncated or corrupt");
    return std::nullopt;
  }

  // A link's text may stay inside while a link it passes through points elsewhere: judge where each
  // one really leads once the whole tree is there.
  std::optional<std::string> check_links() {
    std::error_code ec;
    const fs::path root = fs::canonical(dest_, ec);
    if (ec) return fmt::format("cannot read {}: {}", dest_.string(), ec.message());
    for (const auto& l : links_) {
      // From the link's own folder: a dangling link is judged by where its text leads.
      const fs::path resolved = fs::weakly_canonical(l.path.parent_path() / fs::read_symlink(l.path, ec), ec);
      if (ec || !is_inside(root, resolved)) return refuse(l.name, "link leaves the package");
    }
    return std::nullopt;
  }

  struct Link {
    std::string name;
    fs::path path;
  };
  GzReader in_;
  fs::path dest_;
  std::vector<Link> links_;
  uint64_t budget_ = 0;  // file bytes still allowed
  uint64_t unpacked_ = 0;
  uint64_t entries_ = 0;
};

}  // namespace

std::optional<std::string> unpack_package(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  return Unpacker(archive, dest).run();
}

}  // namespace airgauge
