#include "diagnostics/reports.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "base/folders.h"
#include "base/text.h"

namespace airgauge {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_at(std::string_view text, size_t pos, std::string_view needle) {
  if (pos + needle.size() > text.size()) return false;
  for (size_t i = 0; i < needle.size(); ++i)
    if (ascii_lower(text[pos + i]) != ascii_lower(needle[i])) return false;
  return true;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string replace_spelling(std::string_view text, std::string_view spelling) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  while (pos + spelling.size() <= text.size()) {
    if (!matches_at(text, pos, spelling)) {
      ++pos;
      continue;
    }
    const size_t end = pos + spelling.size();
    if (end == text.size() || !is_word_byte(text[end])) {
      out.append(text.substr(copied, pos - copied));
      out += '~';
      copied = end;
      pos = end;
    } else {
      ++pos;
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_path(std::string_view text, std::string_view home_in) {
  std::string home(home_in);
  while (!home.empty() && (home.back() == '\\' || home.back() == '/')) home.pop_back();
  if (home.size() < 4) return std::string(text);
  std::string back = home, fwd = home, escaped;
  std::replace(back.begin(), back.end(), '/', '\\');
  std::replace(fwd.begin(), fwd.end(), '\\', '/');
  for (char c : back) {
    escaped += c;
    if (c == '\\') escaped += '\\';
  }
  std::vector<std::string> spellings{escaped, back, fwd};
  std::stable_sort(spellings.begin(), spellings.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  std::string previous;
  for (size_t i = 0; i < spellings.size(); ++i) {
    if (i > 0 && spellings[i] == previous) continue;
    previous = spellings[i];
    out = replace_spelling(out, spellings[i]);
  }
  return out;
}

std::string os_version_string() {
  const char* os = std::getenv("OS");
  if (!os || !is_valid_utf8(os)) return "Windows unknown";
  return std::string("Windows ") + os;
}

nlohmann::json build_crash_envelope(const std::string& file_name, std::string_view bytes, const R2Config& config,
                                    const std::string& version) {
  const std::string redacted = redact_path(utf8_lossy(bytes), home_dir().string());
  nlohmann::json report = json_nesting_within(redacted, kMaxJsonDepth)
                              ? nlohmann::json::parse(redacted, nullptr, false)
                              : nlohmann::json(nlohmann::json::value_t::discarded);
  if (report.is_discarded()) report = redacted;
  return {{"app_version", version},   {"crash_report", report},         {"ips_filename", file_name},
          {"os_version", os_version_string()}, {"platform", "windows"}, {"uploader_id", config.uploader_id},
          {"version", 1}};
}

std::pair<std::string, nlohmann::json> build_event_report(const std::string& event_type, const std::string& uploader_id,
                                                          const std::string& version, const nlohmann::json& extra,
                                                          std::chrono::system_clock::time_point at) {
  nlohmann::json report = {{"app_version", version},        {"event_type", event_type},
                           {"os_version", os_version_string()}, {"platform", "windows"},
                           {"timestamp", rfc3339_utc(at)},  {"uploader_id", uploader_id},
                           {"version", 1}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it)
      if (!report.contains(it.key())) report[it.key()] = it.value();
  std::string key = "diagnostics/" + uploader_id + "/" + utc_stamp(at) + "_event_" + event_type + ".json.gz";
  return {std::move(key), std::move(report)};
}

std::optional<std::string> gzip_bytes(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 writes a gzip wrapper; its header is rewritten below to fix OS = 255.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&zs, &header);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  if (out.size() > 9) out[8] = 0;  // XFL
  return out;
}

}  // namespace airgauge
