#pragma once
// minisign signatures checked with libsodium: the public key line, the signature file with its
// trusted comment and global signature, in the pure ("Ed") and the prehashed ("ED") forms.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace airgauge {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the file
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key as minisign prints it (the Base64 line), or the Base64 of a whole public key file; the
// error text otherwise.
std::variant<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
std::variant<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// The value of a trusted comment's "<name>:<value>" field (fields are separated by tabs or spaces).
std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name);

// Checks, in order: the key id, the global signature over signature and trusted comment, that the
// trusted comment names file_name ("file:<name>" field) and, when given, version ("version:<version>"),
// and the signature over the file's bytes. Nothing on success, else the error text.
std::optional<std::string> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                const std::filesystem::path& file, std::string_view file_name,
                                                std::optional<std::string_view> version = std::nullopt);

}  // namespace airgauge
