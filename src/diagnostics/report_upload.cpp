#include "diagnostics/report_upload.h"

#include <ctime>
#include <fmt/format.h>

#include "base/version.h"
#include "platform/async_sync.h"
#include "platform/process.h"
#include "base/files.h"
#include "base/folders.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "diagnostics/r2_config.h"

namespace airgauge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

}  // namespace

fs::path pending_diagnostics_dir() { return home_dir() / ".airgauge" / "pending_diagnostics"; }
fs::path uploaded_crashes_path() { return home_dir() / ".airgauge" / "uploaded_crashes.json"; }

std::set<std::string> load_uploaded_crashes() {
  std::set<std::string> names;
  FileText file = read_file_text(uploaded_crashes_path());
  if (file.missing || file.error) return names;
  json value = json::parse(file.text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return names;
  for (const auto& v : value) {
    if (!v.is_string()) return {};
    names.insert(v.get<std::string>());
  }
  return names;
}

void save_uploaded_crashes(const std::set<std::string>& names) {
  json array = json::array();
  for (const auto& n : names) array.push_back(n);
  (void)write_private_file(uploaded_crashes_path(), array.dump());
}

std::optional<R2Config> upload_config() {
  auto config = load_r2_config();
  if (!config) return std::nullopt;
  if (!url_is_https_or_loopback(config->upload_url)) {
    log_warn("CrashUpload", "upload_url is not an https address; nothing is uploaded");
    return std::nullopt;
  }
  return config;
}

std::string crash_report_key(const std::string& uploader_id, const std::string& file_name,
                             std::chrono::system_clock::time_point at) {
  std::string stem = utf8_lossy(file_name);
  if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  for (char& c : stem) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return fmt::format("diagnostics/{}/{}_crash_{}.json.gz", uploader_id, utc_stamp(at), stem);
}

HttpResult put_report_blocking(const R2Config& config, const std::string& key, std::string body,
                               const std::string& content_type, std::chrono::milliseconds limit) {
  HttpRequest request;
  request.method = "PUT";
  request.url = report_upload_url(config, key);
  request.headers = {"Authorization: Bearer " + config.upload_token, "Content-Type: " + content_type};
  request.body = std::move(body);
  request.total_limit = limit;
  // Direct, trusting only the built-in roots; the status is the answer, and a slow body cannot turn
  // an accepted upload into a failure.
  request.proxy = HttpProxy::None;
  request.roots = HttpRoots::BuiltIn;
  request.body_wanted = HttpBody::None;
  return http_send_blocking(request);
}

void sweep_crash_reports_blocking(const std::string& version) {
  const fs::path folder = pending_diagnostics_dir();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  auto config = upload_config();
  if (!config) return;
  std::set<std::string> uploaded = load_uploaded_crashes();
  int count = 0;
  auto fail = [](const std::string& text) { log_warn("CrashUpload", fmt::format("Crash upload sweep failed: {}", text)); };

  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("read pending dir: {}", os_error_text(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().string());
    if (!name.ends_with(".json") || uploaded.count(name)) continue;
    FileText file = read_file_text(it->path());
    if (file.missing || file.error) {
      log_warn("CrashUpload", fmt::format("Skip {}: read failed: {}", name, file.error.value_or("not found")));
      continue;
    }
    std::string text;
    try {
      text = build_crash_envelope(name, file.text, *config, version).dump();
    } catch (const std::exception& e) {
      return fail(fmt::format("serialize envelope: {}", e.what()));
    }
    auto body = gzip_bytes(text);
    if (!body) return fail("gzip: compression failed");
    const std::string key = crash_report_key(config->uploader_id, name, std::chrono::system_clock::now());
    HttpResult result = put_report_blocking(*config, key, std::move(*body), "application/octet-stream",
                                            std::chrono::seconds(120));
    if (auto* e = std::get_if<HttpError>(&result)) {
      log_warn("CrashUpload", fmt::format("Upload {} failed: {}", name, e->text));
      continue;
    }
    const long status = std::get<HttpResponse>(result).status;
    if (status < 200 || status > 299) {
      log_warn("CrashUpload", fmt::format("HTTP {} for {}", http_status_text(status), name));
      continue;
    }
    uploaded.insert(name);
    save_uploaded_crashes(uploaded);
    ++count;
  }
  if (count > 0) log_info("CrashUpload", fmt::format("Uploaded {} crash report(s)", count));
}

Task<void> sweep_crash_reports(std::string version) {
  auto sweep = [version] {
    sweep_crash_reports_blocking(version);
    return true;
  };
  (void)co_await on_blocking_pool(std::move(sweep));
}

void upload_event_report(std::string event_type, json extra) {
  Runtime::get().spawn([](std::string type, json extra) -> Task<void> {
    auto send = [type, extra] {
      auto config = upload_config();
      if (!config) return true;
      auto [key, report] = build_event_report(type, config->uploader_id, kAppVersion, extra,
                                              std::chrono::system_clock::now());
      const std::string text = redact_path(report.dump(), home_dir().string());
      auto body = gzip_bytes(text);
      if (!body) return true;
      HttpResult result =
          put_report_blocking(*config, key, std::move(*body), "application/octet-stream", std::chrono::seconds(20));
      if (auto* e = std::get_if<HttpError>(&result)) {
        log_warn("CrashUpload", fmt::format("Event {} failed: {}", type, e->text));
      } else if (long s = std::get<HttpResponse>(result).status; s < 200 || s > 299) {
        log_warn("CrashUpload", fmt::format("Event {}: HTTP {}", type, http_status_text(s)));
      } else {
        log_info("CrashUpload", fmt::format("Uploaded event: {}", type));
      }
      return true;
    };
    (void)co_await on_blocking_pool(std::move(send));
  }(std::move(event_type), std::move(extra)));
}

}  // namespace airgauge
