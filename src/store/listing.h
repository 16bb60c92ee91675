#pragma once
// The capture listing: one summary row per capture CSV in the captures folder, newest first, with
// statistics from the registry, the statistics cache or a pass over the CSV, and the upload state.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace airgauge {

struct CaptureSummary {
  std::string file;
  std::string path;
  std::string location;
  std::string network;
  std::string date;
  std::optional<double> duration_min;
  uint64_t size_bytes = 0;
  std::optional<double> rtt_p50;
  std::optional<double> loss_pct;
  std::optional<double> dl_p50;
  std::optional<double> ul_p50;
  std::optional<double> dl_sustained_mbps;
  std::string upload_state;
  std::optional<uint64_t> saved_at_ms;
};

// The row as the page reads it; unknown statistics are left out, an unknown duration is null.
nlohmann::ordered_json summary_json(const CaptureSummary& row);

// What one pass over a capture CSV yields.
struct CsvStats {
  std::optional<double> rtt_p50;
  std::optional<double> loss_pct;
  std::optional<double> dl_p50;
  std::optional<double> ul_p50;
  std::optional<double> duration_min;
};
CsvStats capture_csv_stats(std::string_view text);
// Unreadable or not UTF-8: nothing known.
CsvStats capture_csv_stats_of_file(const std::filesystem::path& path);

// "2024-01-31" from wifi_capture_20240131T142501Z.csv; "" when the name holds too few digits.
std::string date_from_file_name(std::string_view name);

// The upload record: none when it is not available, else uploaded.json's entries.
using UploadRecord = std::optional<std::map<std::string, nlohmann::json>>;
std::string upload_state_of(const UploadRecord& record, const std::string& file);

std::variant<std::vector<CaptureSummary>, std::string> list_captures();

}  // namespace airgauge
