#include "update/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace airgauge {
namespace {

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.empty()) return std::vector<uint8_t>();  // libsodium must not be given a null buffer
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  while (!lines.empty() && trim_line(lines.back()).empty()) lines.pop_back();
  return lines;
}

bool init_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return;
    size_ = static_cast<size_t>(st.st_size);
    if (size_ == 0) {
      ok_ = true;
      return;
    }
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const uint8_t*>(p);
    ok_ = true;
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  bool ok() const { return ok_; }
  const uint8_t* data() const { return data_ ? data_ : reinterpret_cast<const uint8_t*>(""); }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace

std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name) {
  size_t start = 0;
  while (start <= comment.size()) {
    size_t end = comment.find_first_of("\t ", start);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(start, end - start);
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
      return field.substr(name.size() + 1);
    start = end + 1;
  }
  return std::nullopt;
}

std::variant<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  text = trim_line(text);
  if (text.empty()) return std::string("no public key");
  auto raw = base64_decode(text);
  if (!raw) return std::string("the public key is not Base64 text");
  // The Base64 of a whole key file: its second line is the key.
  if (raw->size() > 42) {
    std::string_view file(reinterpret_cast<const char*>(raw->data()), raw->size());
    auto lines = lines_of(file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
      return std::string("the public key has an unknown form");
    raw = base64_decode(trim_line(lines[1]));
    if (!raw) return std::string("the public key is not Base64 text");
  }
  if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::string("the public key has an unknown form");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::variant<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:"))
    return std::string("the signature is not in the minisign format");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return std::string("the signature has no trusted comment");
  auto sig = base64_decode(trim_line(lines[1]));
  if (!sig || sig->size() != 74) return std::string("the signature is not in the minisign format");
  MinisignSignature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') s.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') s.prehashed = true;
  else return std::string("the signature uses an unknown algorithm");
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(trim_line(lines[3]));
  if (!global || global->size() != 64) return std::string("the signature's global signature is malformed");
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

std::optional<std::string> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                const std::filesystem::path& file, std::string_view file_name,
                                                std::optional<std::string_view> version) {
  if (!init_sodium()) return std::string("the signature check could not start");
  if (key.key_id != sig.key_id) return std::string("the package was signed with a different key");

  std::vector<uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0)
    return std::string("the signature's trusted comment does not verify");
  if (trusted_comment_field(sig.trusted_comment, "file") != file_name)
    return "the signature's trusted comment does not name " + std::string(file_name);
  if (version && trusted_comment_field(sig.trusted_comment, "version") != *version)
    return "the signature's trusted comment does not name version " + std::string(*version);

  MappedFile mapped(file);
  if (!mapped.ok()) return std::string("the downloaded package cannot be read");
  int rc;
  if (sig.prehashed) {
    uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, mapped.data(), mapped.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), mapped.data(), mapped.size(), key.key.data());
  }
  if (rc != 0) return std::string("the package's signature does not verify");
  return std::nullopt;
}

}  // namespace airgauge
