#include "update/update_commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "build_config.h"
#include "base/version.h"
#include "diagnostics/sentinel.h"
#include "platform/async_sync.h"
#include "platform/updater_process.h"
#include "platform/commands.h"
#include "base/log.h"
#include "update/version_manifest.h"

namespace airgauge {
namespace {

std::mutex g_mutex;
std::optional<UpdaterSettings> g_settings_override;
EventReportSender g_sender;

using CheckResult = std::variant<std::optional<UpdateOffer>, std::string>;
using InstallResult = std::variant<std::filesystem::path, std::string>;

Task<Outcome> install_update_body(Shell& app, Args) {
  auto restart = [&app](const std::filesystem::path& program) {
    // The new version starts once this process has passed its exit path and ended.
    if (auto e = start_after_exit(program))
      log_warn("Update", fmt::format("the new version could not be scheduled to start: {}", *e));
    if (!app.request_exit(0)) ::_exit(0);
  };
  auto error = co_await run_install_update(default_updater_settings(), restart);
  if (error) co_return Outcome::err(*error);
  // The command never answers: the process ends through the exit path.
  for (;;) co_await sleep_for(std::chrono::hours(1));
}

}  // namespace

Task<Outcome> run_check_for_update(UpdaterSettings settings) {
  auto obtained = Updater::obtain(std::move(settings));
  if (auto* e = std::get_if<std::string>(&obtained)) co_return Outcome::err(*e);
  auto check = [updater = std::get<Updater>(obtained)] { return updater.check(); };
  CheckResult result = co_await on_blocking_pool(std::move(check));
  if (auto* e = std::get_if<std::string>(&result)) {
    std::fprintf(stderr, "Update check failed: %s\n", e->c_str());
    co_return Outcome::ok();
  }
  const auto& offer = std::get<std::optional<UpdateOffer>>(result);
  if (!offer) co_return Outcome::ok();
  // The page receives the object with its keys in declared order.
  co_return Outcome::ok(update_info_json({offer->version, offer->notes}));
}

#pragma GCC diagnostic push
// GCC 12 pairs the coroutine frame's delete with asio's inlined aligned_alloc, not its own operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<std::optional<std::string>> run_install_update(UpdaterSettings settings,
                                                    std::function<void(const std::filesystem::path&)> restart) {
  auto obtained = Updater::obtain(std::move(settings));
  if (auto* e = std::get_if<std::string>(&obtained)) co_return report_update_failure("init", std::nullopt, *e);
  const Updater updater = std::get<Updater>(obtained);

  // Checked afresh: what is installed is what is offered now.
  auto check = [updater] { return updater.check(); };
  CheckResult checked = co_await on_blocking_pool(std::move(check));
  if (auto* e = std::get_if<std::string>(&checked)) co_return report_update_failure("check", std::nullopt, *e);
  const auto& offered = std::get<std::optional<UpdateOffer>>(checked);
  if (!offered) co_return std::string("No update available");
  const UpdateOffer offer = *offered;

  auto install = [updater, offer] { return updater.download_and_install(offer); };
  InstallResult installed = co_await on_blocking_pool(std::move(install));
  if (auto* e = std::get_if<std::string>(&installed)) co_return report_update_failure("install", offer.version, *e);

  clear_session_sentinel();
  log_info("App", "Cleared session sentinel for update restart");
  restart(std::get<std::filesystem::path>(installed));
  co_return std::nullopt;
}
#pragma GCC diagnostic pop

nlohmann::ordered_json update_info_json(const UpdateInfo& info) {
  return {{"version", info.version}, {"body", info.body ? nlohmann::ordered_json(*info.body) : nlohmann::ordered_json(nullptr)}};
}

std::string serialize_update_info(const UpdateInfo& info) { return update_info_json(info).dump(); }

UpdaterSettings default_updater_settings() {
  {
    std::lock_guard lock(g_mutex);
    if (g_settings_override) return *g_settings_override;
  }
  UpdaterSettings s;
  s.endpoints = {build::kUpdateEndpoint};
  s.pubkey = build::kUpdatePubkey;
  s.current_version = kAppVersion;
  s.program = running_executable().value_or(std::filesystem::path());
  return s;
}

void override_updater_settings(UpdaterSettings settings) {
  std::lock_guard lock(g_mutex);
  g_settings_override = std::move(settings);
}

void set_event_report_sender(EventReportSender sender) {
  std::lock_guard lock(g_mutex);
  g_sender = std::move(sender);
}

std::string report_update_failure(const std::string& stage, const std::optional<std::string>& target_version,
                                  const std::string& error) {
  log_warn("Update", fmt::format("update {} failed: {}", stage, error));
  nlohmann::json extra = {{"stage", stage},
                          {"target_version", target_version ? nlohmann::json(*target_version) : nlohmann::json(nullptr)},
                          {"error", error}};
  EventReportSender sender;
  {
    std::lock_guard lock(g_mutex);
    sender = g_sender;
  }
  if (sender) sender("update_failed", extra);
  return error;
}

void apply_update_test_settings_from_env() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  if (auto url = env("AIRGAUGE_TEST_VERSION_MANIFEST_URL")) override_version_manifest_url(*url);
  auto endpoint = env("AIRGAUGE_TEST_UPDATE_ENDPOINT");
  auto pubkey = env("AIRGAUGE_TEST_UPDATE_PUBKEY");
  if (endpoint || pubkey) {
    UpdaterSettings s = default_updater_settings();
    if (endpoint) s.endpoints = {*endpoint};
    if (pubkey) s.pubkey = *pubkey;
    override_updater_settings(std::move(s));
  }
}

void register_update_commands() {
  register_version_manifest_commands();
  register_task("check_for_update", [](Shell&, Args) { return run_check_for_update(default_updater_settings()); });
  register_task("install_update", install_update_body);
}

}  // namespace airgauge
