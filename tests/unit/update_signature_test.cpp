#include <gtest/gtest.h>
#include <sodium.h>

#include "update/minisign.h"
#include "update_support.h"

using namespace airgauge;
using namespace airgauge::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kName = "airgauge-1.0.22-linux-x86_64.tar.gz";

class Signatures : public ::testing::Test {
 protected:
  Signatures() : key_(dir_.path(), "release"), other_(dir_.path(), "other") {
    package_ = dir_.path() / kName;
    spit(package_, "package bytes\n");
  }

  // The verifier's verdict on a signature text with a key line, for the package as it is now.
  std::optional<std::string> verdict(const std::string& signature, const std::string& key_line) {
    auto key = parse_minisign_public_key(key_line);
    if (auto* e = std::get_if<std::string>(&key)) return "key: " + *e;
    auto sig = parse_minisign_signature(signature);
    if (auto* e = std::get_if<std::string>(&sig)) return "signature: " + *e;
    return verify_minisign_file(std::get<MinisignPublicKey>(key), std::get<MinisignSignature>(sig), package_, kName);
  }

  TempDir dir_;
  MinisignKey key_, other_;
  fs::path package_;
};

std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

std::string from_base64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  bytes.resize(len);
  return bytes;
}

std::string to_base64(const std::string& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return text;
}

// A genuine signature whose key id is swapped for another key's: every signed byte still verifies, so
// only the key id tells it apart.
std::string with_key_id_of(const std::string& signature, const std::string& key_line) {
  const size_t from = signature.find('\n') + 1;
  const size_t to = signature.find('\n', from);
  std::string sig = from_base64(signature.substr(from, to - from));
  sig.replace(2, 8, from_base64(key_line).substr(2, 8));
  return signature.substr(0, from) + to_base64(sig) + signature.substr(to);
}

}  // namespace

TEST_F(Signatures, BothMinisignFormsVerifyAndEveryTamperingIsCaught) {
  const std::string prehashed = key_.sign(package_);
  const std::string legacy = key_.sign(package_, true);
  ASSERT_TRUE(std::get<MinisignSignature>(parse_minisign_signature(prehashed)).prehashed);
  ASSERT_FALSE(std::get<MinisignSignature>(parse_minisign_signature(legacy)).prehashed);
  const std::string foreign = other_.sign(package_);

  struct Case {
    const char* what;
    std::string signature;
    std::string key;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"prehashed ED", prehashed, key_.key_line(), std::nullopt},
      {"legacy Ed", legacy, key_.key_line(), std::nullopt},
      {"signed by another key", foreign, key_.key_line(), "the package was signed with a different key"},
      {"checked against another key", prehashed, other_.key_line(), "the package was signed with a different key"},
      {"another key's id on a genuine signature", with_key_id_of(prehashed, other_.key_line()), key_.key_line(),
       "the package was signed with a different key"},
      {"another key's id on a genuine signature (Ed)", with_key_id_of(legacy, other_.key_line()), key_.key_line(),
       "the package was signed with a different key"},
      {"trusted comment altered", replace(prehashed, "timestamp:", "timestamp:1"), key_.key_line(),
       "the signature's trusted comment does not verify"},
      {"trusted comment altered (Ed)", replace(legacy, "file:", "file:x"), key_.key_line(),
       "the signature's trusted comment does not verify"},
      {"not a signature", "hello", key_.key_line(), "signature: the signature is not in the minisign format"},
      {"no key", prehashed, "", "key: no public key"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.signature, c.key), c.error) << c.what;

  spit(package_, "package bytes\n!");
  for (const auto& sig : {prehashed, legacy})
    EXPECT_EQ(verdict(sig, key_.key_line()), "the package's signature does not verify");
}

TEST_F(Signatures, TheTrustedCommentMustNameThePackageFile) {
  const std::string named = key_.sign(package_, false, std::string("timestamp:1\tfile:") + kName);
  const std::string other = key_.sign(package_, false, "timestamp:1\tfile:airgauge-1.0.1-linux-x86_64.tar.gz");
  const std::string prefix = key_.sign(package_, false, std::string("timestamp:1\tfile:") + kName + ".old");
  EXPECT_EQ(verdict(named, key_.key_line()), std::nullopt);
  for (const auto& sig : {other, prefix})
    EXPECT_EQ(verdict(sig, key_.key_line()), std::string("the signature's trusted comment does not name ") + kName);
}

TEST_F(Signatures, TheTrustedCommentMustNameTheOfferedVersion) {
  auto with_version = [&](const std::string& sig, std::string_view version) {
    return verify_minisign_file(std::get<MinisignPublicKey>(parse_minisign_public_key(key_.key_line())),
                                std::get<MinisignSignature>(parse_minisign_signature(sig)), package_, kName, version);
  };
  const std::string file = std::string("timestamp:1\tfile:") + kName;
  const std::string signed_22 = key_.sign(package_, false, file + "\tversion:1.0.22");
  const std::string spaced_22 = key_.sign(package_, false, std::string("file:") + kName + " version:1.0.22");
  const std::string signed_20 = key_.sign(package_, false, file + "\tversion:1.0.20");
  const std::string unversioned = key_.sign(package_, false, file);
  const std::string prefixed = key_.sign(package_, false, file + "\tversion:1.0.22.1");
  EXPECT_EQ(with_version(signed_22, "1.0.22"), std::nullopt);
  EXPECT_EQ(with_version(spaced_22, "1.0.22"), std::nullopt);
  for (const auto& sig : {signed_20, unversioned, prefixed})
    EXPECT_EQ(with_version(sig, "1.0.22"), "the signature's trusted comment does not name version 1.0.22");
  EXPECT_EQ(verdict(unversioned, key_.key_line()), std::nullopt) << "without a version to check, the file decides";
}

// An empty Base64 line decodes to nothing without reaching libsodium with a null buffer (UBSan).
TEST_F(Signatures, EmptyBase64LinesAreMalformed) {
  const std::string sig = key_.sign(package_);
  const size_t first = sig.find('\n') + 1, second = sig.find('\n', first);
  EXPECT_EQ(verdict(sig.substr(0, first) + sig.substr(second), key_.key_line()),
            "signature: the signature is not in the minisign format");
  const std::string file = "untrusted comment: a key file whose key line is empty\n\nRWQ\n";
  std::string whole(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(whole.data(), whole.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  whole.resize(whole.size() - 1);
  EXPECT_EQ(verdict(sig, whole), "key: the public key has an unknown form");
}

TEST_F(Signatures, TheKeyIsTakenAsItsLineOrAsTheBase64OfTheWholeKeyFile) {
  const std::string file = slurp(key_.pub);
  std::string whole(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(whole.data(), whole.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  whole.resize(whole.size() - 1);
  const std::string sig = key_.sign(package_);
  EXPECT_EQ(verdict(sig, whole), std::nullopt);
  EXPECT_EQ(verdict(sig, key_.key_line()), std::nullopt);
  EXPECT_EQ(verdict(sig, "RWQnotakey"), "key: the public key is not Base64 text");
}
