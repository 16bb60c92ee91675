#pragma once
// The report upload: a gzip-compressed JSON document PUT under an object key that holds the
// installation's id, used by event reports and the start-up sweep of saved crash reports.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "diagnostics/reports.h"
#include "platform/http.h"
#include "platform/runtime.h"

namespace airgauge {

class Shell;

std::filesystem::path pending_diagnostics_dir();
std::filesystem::path uploaded_crashes_path();
std::set<std::string> load_uploaded_crashes();
void save_uploaded_crashes(const std::set<std::string>& names);

// The configuration of an upload, or none: no r2.json, or an upload URL that is neither https nor a
// loopback address (logged without the token).
std::optional<R2Config> upload_config();

// The crash report's key: "diagnostics/<uploader>/<stamp>_crash_<stem>.json.gz"; the stem keeps only
// [A-Za-z0-9._-], every other character becoming "_".
std::string crash_report_key(const std::string& uploader_id, const std::string& file_name,
                             std::chrono::system_clock::time_point at);

// One PUT with the Bearer token; blocking.
HttpResult put_report_blocking(const R2Config& config, const std::string& key, std::string body,
                               const std::string& content_type, std::chrono::milliseconds limit);

// Uploads every saved crash report not yet uploaded; blocking, logs its outcome.
void sweep_crash_reports_blocking(const std::string& version);
Task<void> sweep_crash_reports(std::string version);
// Sends one event report in a detached task.
void upload_event_report(std::string event_type, nlohmann::json extra);

}  // namespace airgauge
