#include "diagnostics/beacon.h"

#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/version.h"
#include "diagnostics/r2_config.h"
#include "diagnostics/report_upload.h"
#include "platform/async_sync.h"
#include "platform/commands.h"
#include "store/consent.h"
#include "store/pending.h"
#include "store/rating.h"

namespace airgauge {
namespace {

using json = nlohmann::json;

// Seconds beyond this are no estimate anybody can use, and would overflow the rounding.
constexpr double kMaxEstimateSecs = 1e12;

std::string utc_seconds(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string deferred_beacon_text(const BeaconArgs& args, bool auto_upload, uint64_t pending_count,
                                 std::chrono::system_clock::time_point now) {
  json beacon = {{"app_version", kAppVersion}, {"auto_upload", auto_upload},  {"capture_id", args.capture_id},
                 {"pending_count", pending_count}, {"platform", "windows"},     {"reason", args.reason},
                 {"sweep_state", args.sweep_state}, {"ts", utc_seconds(now)}};
  if (args.est_upload_secs && std::isfinite(*args.est_upload_secs) &&
      std::fabs(*args.est_upload_secs) <= kMaxEstimateSecs)
    beacon["est_upload_secs"] = static_cast<int64_t>(std::round(*args.est_upload_secs));
  std::string text = beacon.dump();
  if (args.uplink_mbps && std::isfinite(*args.uplink_mbps)) {
    // One decimal, halves away from zero, always written with its decimal point ("7.0").
    const double rounded = std::round(*args.uplink_mbps * 10.0) / 10.0;
    std::string number = fmt::format("{:.1f}", rounded);
    if (std::fabs(rounded) >= 1e15) number = json(rounded).dump();
    text.pop_back();  // "}"; "uplink_mbps" sorts after every other key
    text += fmt::format(",\"uplink_mbps\":{}}}", number);
  }
  return text;
}

Task<void> write_deferred_beacon(BeaconArgs args) {
  if (args.capture_id.empty()) co_return;
  if (!read_upload_consent().auto_upload) co_return;
  // The id becomes part of a URL path: only the capture tool's own form may.
  if (!is_valid_capture_id(args.capture_id)) co_return;
  auto send = [args] {
    auto config = upload_config();
    if (!config) return true;
    auto pending = count_pending_uploads_now();
    const uint64_t count = std::holds_alternative<uint64_t>(pending) ? std::get<uint64_t>(pending) : 0;
    const std::string body =
        deferred_beacon_text(args, read_upload_consent().auto_upload, count, std::chrono::system_clock::now());
    const std::string key = fmt::format("c/{}/upload_deferred.json", args.capture_id);
    HttpResult result = put_report_blocking(*config, key, body, "application/json", std::chrono::seconds(10));
    if (auto* e = std::get_if<HttpError>(&result)) {
      log_warn("UploadBeacon", fmt::format("upload_deferred beacon failed: {}: {}", args.capture_id, e->text));
    } else if (long s = std::get<HttpResponse>(result).status; s < 200 || s > 299) {
      log_warn("UploadBeacon", fmt::format("upload_deferred beacon HTTP {}: {}", http_status_text(s), args.capture_id));
    } else {
      log_info("UploadBeacon", fmt::format("upload_deferred beacon sent: {} ({})", args.capture_id, args.sweep_state));
    }
    return true;
  };
  // A named initiation, moved in: GCC 12 frees the captures of a temporary inside co_await twice.
  (void)co_await on_blocking_pool(std::move(send));
}

void register_beacon_commands() {
  register_task("write_deferred_beacon", [](Shell&, Args a) -> Task<Outcome> {
    BeaconArgs args{a.string("captureId"), a.string("reason"), a.string("sweepState"), a.opt_number("estUploadSecs"),
                    a.opt_number("uplinkMbps")};
    co_await write_deferred_beacon(std::move(args));
    co_return Outcome::ok();
  });
}

}  // namespace airgauge
