#pragma once
// Diagnostic reports: path redaction, the OS label, the crash envelope, event reports and gzip.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace airgauge {

// The upload configuration of every report and beacon.
struct R2Config {
  std::string upload_url;
  std::string upload_token;
  std::string uploader_id;
};

// Replaces every spelling of the home folder (backslash, forward-slash and JSON-escaped forms,
// ASCII case ignored) that is not followed by a letter, digit, "_" or "-" with "~".
std::string redact_path(std::string_view text, std::string_view home);
std::string os_version_string();
nlohmann::json build_crash_envelope(const std::string& file_name, std::string_view bytes, const R2Config& config,
                                    const std::string& version);
// The object key "diagnostics/<uploader>/<stamp>_event_<type>.json.gz" and the report.
std::pair<std::string, nlohmann::json> build_event_report(const std::string& event_type, const std::string& uploader_id,
                                                          const std::string& version, const nlohmann::json& extra,
                                                          std::chrono::system_clock::time_point at);
// One gzip member at level 6, no name, mtime 0, XFL 0, OS 255; nothing on a compressor error.
std::optional<std::string> gzip_bytes(std::string_view data);

}  // namespace airgauge
