#include "store/pending.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>
#include <zlib.h>
#include <fmt/format.h>

#include "platform/process.h"
#include "base/folders.h"
#include "base/text.h"
#include "store/capture_records.h"
#include "store/captures_dir.h"
#include "store/consent.h"
#include "store/whole_file.h"

namespace airgauge {

namespace fs = std::filesystem;

bool is_pending_candidate(std::string_view name) {
  return name.starts_with("wifi_capture_") && name.ends_with(".csv") &&
         name.find("_throughput_raw") == std::string_view::npos;
}

namespace {

// One pending capture as a gzip member (RFC 1952: no name, comment or extra field, time 0, OS
// unknown) at the fastest level; its length, or none when the compressor fails.
std::optional<uint64_t> gzip_member_length(const std::string& bytes) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  gz_header header{};
  header.os = 255;
  if (deflateSetHeader(&z, &header) != Z_OK) {
    deflateEnd(&z);
    return std::nullopt;
  }
  // Only the length is wanted: the output goes through one reused buffer.
  std::vector<unsigned char> out(1 << 16);
  uint64_t total = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  size_t left = bytes.size();
  int rc = Z_OK;
  do {
    const uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    z.avail_in = chunk;
    left -= chunk;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&z);
        return std::nullopt;
      }
      total += out.size() - z.avail_out;
    } while (z.avail_out == 0);
  } while (left > 0);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return total;
}

uint64_t compressed_size(const fs::path& path) {
  FileText file = read_whole_file(path);
  if (file.missing || file.error) return 0;
  if (auto n = gzip_member_length(file.text)) return *n;
  return file.text.size() / 6;
}

}  // namespace

std::variant<uint64_t, std::string> measure_pending_uploads(PendingMeasure measure) {
  if (!read_upload_consent().auto_upload) return uint64_t{0};
  auto dir = captures_dir();
  if (auto* e = std::get_if<std::string>(&dir)) return *e;
  auto data = data_dir();
  if (auto* e = std::get_if<std::string>(&data)) return *e;

  std::map<std::string, nlohmann::json> record;
  const fs::path record_path = std::get<fs::path>(data) / kUploadRecordFile;
  struct stat st;
  if (::stat(record_path.c_str(), &st) == 0) {
    FileText file = read_file_text(record_path);
    if (file.error) return fmt::format("read uploaded.json: {}", *file.error);
    if (!file.missing) {
      if (!is_valid_utf8(file.text)) return std::string("read uploaded.json: stream did not contain valid UTF-8");
      auto parsed = parse_upload_record(file.text);
      if (auto* r = std::get_if<std::map<std::string, nlohmann::json>>(&parsed)) record = std::move(*r);
    }
  }

  std::error_code ec;
  fs::directory_iterator it(std::get<fs::path>(dir), ec);
  if (ec) return fmt::format("read captures dir: {}", os_error_text(ec.value()));
  uint64_t sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().string());
    if (!is_pending_candidate(name) || record.count(name)) continue;
    switch (measure) {
      case PendingMeasure::Count:
        ++sum;
        break;
      case PendingMeasure::Bytes:
        if (struct stat entry; ::stat(it->path().c_str(), &entry) == 0) sum += static_cast<uint64_t>(entry.st_size);
        break;
      case PendingMeasure::CompressedBytes:
        sum += compressed_size(it->path());
        break;
    }
  }
  return sum;
}

std::variant<uint64_t, std::string> count_pending_uploads_now() { return measure_pending_uploads(PendingMeasure::Count); }

Task<std::variant<uint64_t, std::string>> count_pending_uploads() { co_return count_pending_uploads_now(); }

}  // namespace airgauge
