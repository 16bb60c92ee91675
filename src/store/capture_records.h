#pragma once
// The records kept in the captures folder and the data folder: the capture registry (captures.json),
// the statistics cache (.stats_cache.json) and the upload record (uploaded.json).
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/files.h"

namespace airgauge {

inline constexpr const char* kCaptureRegistryFile = "captures.json";
inline constexpr const char* kStatsCacheFile = ".stats_cache.json";
inline constexpr const char* kUploadRecordFile = "uploaded.json";
inline constexpr uint32_t kStatsRule = 1;  // version of the parsing rules behind a CachedStats

struct CaptureStats {
  std::optional<double> rtt_p50;
  std::optional<double> loss_pct;
  std::optional<double> dl_p50;
  std::optional<double> ul_p50;
};

struct CaptureRegistryEntry {
  std::string file;
  std::string location;
  std::string network_type;
  std::optional<std::string> date;
  std::optional<double> duration_min;
  std::optional<CaptureStats> stats;
  std::optional<double> dl_sustained_mbps;
  nlohmann::json element;  // the element as stored, with keys this program does not know
};

struct CachedStats {
  uint64_t file_size = 0;
  std::optional<double> rtt_p50;
  std::optional<double> loss_pct;
  std::optional<double> dl_p50;
  std::optional<double> ul_p50;
  std::optional<double> duration_min;
  uint32_t rule = 0;
};

// Each parser gives the records or why the file counts as unreadable.
std::variant<std::vector<CaptureRegistryEntry>, std::string> parse_capture_registry(std::string_view text);
std::variant<std::map<std::string, CachedStats>, std::string> parse_stats_cache(std::string_view text);
// uploaded.json: capture file name to its record (any JSON); the later of two equal keys counts.
std::variant<std::map<std::string, nlohmann::json>, std::string> parse_upload_record(std::string_view text);

// .stats_cache.json as written: compact, every key present, absent and non-finite values as null.
std::string serialize_stats_cache(const std::map<std::string, CachedStats>& cache);
// captures.json after a removal: the remaining elements as stored, pretty-printed, keys sorted.
std::string serialize_capture_registry(const std::vector<CaptureRegistryEntry>& entries);

}  // namespace airgauge
