#pragma once
// The page's files, compiled into the program as brotli streams behind a perfect-hash map.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/phf.h"
#include "platform/served_asset.h"

namespace airgauge {

struct StoredAsset {
  const char* path;
  uint32_t offset;  // into the blob
  uint32_t size;    // stored (compressed) size
  uint32_t decoded_size;
};

namespace assets_data {
extern const unsigned char* const kBlob;
extern const uint64_t kHashKey;
extern const phf::Disp kDisps[];
extern const size_t kDispCount;
extern const StoredAsset kEntries[];
extern const size_t kEntryCount;
extern const char* const kScriptHashes[];  // ends with nullptr
extern const char kWindowIcon[];  // the program's icon as an SVG file
extern const size_t kWindowIconSize;
}  // namespace assets_data

// The program's icon (SVG) compiled in beside the page's files.
std::string_view window_icon_image();

class AssetTable {
 public:
  // The table compiled into this program.
  static const AssetTable& embedded();

  AssetTable(const unsigned char* blob, uint64_t hash_key, const phf::Disp* disps, size_t disp_count,
             const StoredAsset* entries, size_t entry_count, const char* const* script_hashes);

  // Decoded bytes of the asset at an absolute path; nothing when missing or undecodable.
  std::optional<std::string> get(std::string_view path) const;
  // The same, decoded once and kept: later requests for the asset share the first decoding.
  std::shared_ptr<const std::string> decoded(std::string_view path) const;
  // Every (path, stored bytes) pair in table order, undecoded.
  std::vector<std::pair<std::string_view, std::string_view>> list() const;
  // The script hash sources of a page (no page has its own).
  std::vector<std::string> script_hashes(std::string_view page) const;

  // Answers a request path of the asset scheme: trailing "/" dropped, percent-decoded, then the
  // key, key + ".html", key + "/index.html" and finally "/index.html".
  ServedAsset serve(std::string_view request_path) const;

 private:
  const unsigned char* blob_;
  uint64_t hash_key_;
  const phf::Disp* disps_;
  size_t disp_count_;
  const StoredAsset* entries_;
  size_t entry_count_;
  const char* const* script_hashes_;
  mutable std::mutex cache_mutex_;
  mutable std::vector<std::shared_ptr<const std::string>> cache_;
};

std::string content_type_for(std::string_view path, std::string_view bytes);
// Percent-decoding of a URL path; nullopt when it decodes to a NUL byte or a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);
// Decodes one brotli stream; size_hint sizes the first buffer, which grows as needed.
bool brotli_decode(std::string_view stored, std::string& out, size_t size_hint = 0);

}  // namespace airgauge
