#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace airgauge {

std::string_view window_icon_image() { return {assets_data::kWindowIcon, assets_data::kWindowIconSize}; }

const AssetTable& AssetTable::embedded() {
  static const AssetTable table(assets_data::kBlob, assets_data::kHashKey, assets_data::kDisps,
                                assets_data::kDispCount, assets_data::kEntries, assets_data::kEntryCount,
                                assets_data::kScriptHashes);
  return table;
}

AssetTable::AssetTable(const unsigned char* blob, uint64_t hash_key, const phf::Disp* disps, size_t disp_count,
                       const StoredAsset* entries, size_t entry_count, const char* const* script_hashes)
    : blob_(blob),
      hash_key_(hash_key),
      disps_(disps),
      disp_count_(disp_count),
      entries_(entries),
      entry_count_(entry_count),
      script_hashes_(script_hashes),
      cache_(entry_count) {}

bool brotli_decode(std::string_view stored, std::string& out, size_t size_hint) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return false;
  out.assign(std::max<size_t>({stored.size(), size_hint, 64}), '\0');
  size_t avail_in = stored.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  size_t total = 0;
  BrotliDecoderResult r;
  for (;;) {
    size_t avail_out = out.size() - total;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + total;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    total = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return false;
  out.resize(total);
  return true;
}

std::shared_ptr<const std::string> AssetTable::decoded(std::string_view path) const {
  if (entry_count_ == 0) return nullptr;
  const auto h = phf::hash(hash_key_, path);
  const size_t slot = phf::slot(h, disps_, disp_count_, entry_count_);
  const StoredAsset& e = entries_[slot];
  if (std::string_view(e.path) != path) return nullptr;
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_[slot]) return cache_[slot];
  }
  // Decoded outside the lock: two first requests may both decode, and the first stored wins.
  auto out = std::make_shared<std::string>();
  if (!brotli_decode({reinterpret_cast<const char*>(blob_) + e.offset, e.size}, *out, e.decoded_size)) return nullptr;
  std::lock_guard lock(cache_mutex_);
  if (!cache_[slot]) cache_[slot] = std::move(out);
  return cache_[slot];
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  if (auto bytes = decoded(path)) return *bytes;
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> AssetTable::list() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (size_t i = 0; i < entry_count_; ++i)
    out.emplace_back(entries_[i].path,
                     std::string_view(reinterpret_cast<const char*>(blob_) + entries_[i].offset, entries_[i].size));
  return out;
}

std::vector<std::string> AssetTable::script_hashes(std::string_view) const {
  std::vector<std::string> out;
  for (const char* const* p = script_hashes_; p && *p; ++p) out.emplace_back(*p);
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends(".svg")) return "image/svg+xml";
  // Content that announces itself as a document wins over the name.
  std::string_view head = bytes.substr(0, 64);
  while (!head.empty() && (head.front() == ' ' || head.front() == '\n' || head.front() == '\r' || head.front() == '\t'))
    head.remove_prefix(1);
  auto starts_ci = [&](std::string_view p) {
    if (head.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(head[i])) != p[i]) return false;
    return true;
  };
  if (starts_ci("<!doctype html") || starts_ci("<html")) return "text/html";
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return "image/png";
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".txt")) return "text/plain";
  return "application/octet-stream";
}

ServedAsset AssetTable::serve(std::string_view request_path) const {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::optional<std::string> decoded = percent_decode(p);
  std::string key;
  if (decoded) {
    key = *decoded;
    if (!key.empty() && key.front() == '/') key.erase(0, 1);
    if (key.empty()) key = "index.html";
    key = "/" + key;
  } else {
    key = "/index.html";
  }
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = this->decoded(candidate)) {
      std::string type = content_type_for(candidate, *bytes);
      return {candidate, std::move(bytes), std::move(type)};
    }
  }
  return {"/index.html", nullptr, "text/html"};
}

}  // namespace airgauge
