#include "store/pending.h"

#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>

#include "platform/process.h"
#include "base/folders.h"
#include "base/text.h"
#include "store/capture_records.h"
#include "store/captures_dir.h"
#include "store/consent.h"

namespace airgauge {

namespace fs = std::filesystem;

bool is_pending_candidate(std::string_view name) {
  return name.starts_with("wifi_capture_") && name.ends_with(".csv") &&
         name.find("_throughput_raw") == std::string_view::npos;
}

std::variant<uint64_t, std::string> count_pending_uploads_now() {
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
  uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().string());
    if (is_pending_candidate(name) && !record.count(name)) ++count;
  }
  return count;
}

Task<std::variant<uint64_t, std::string>> count_pending_uploads() { co_return count_pending_uploads_now(); }

}  // namespace airgauge
