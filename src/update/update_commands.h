#pragma once
// The page's update commands on top of our updater: check_for_update and install_update, the failure
// report of an install, and the restart into the new version through the shell's exit path.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/runtime.h"
#include "update/updater.h"

namespace airgauge {

class Shell;

struct UpdateInfo {
  std::string version;
  std::optional<std::string> body;
};
// {"version": ..., "body": ... or null}, in that order.
nlohmann::ordered_json update_info_json(const UpdateInfo& info);
std::string serialize_update_info(const UpdateInfo& info);

// The updater settings of this build: the context's endpoint and key, this version and program.
UpdaterSettings default_updater_settings();
// Test builds: what default_updater_settings() gives from now on.
void override_updater_settings(UpdaterSettings settings);

// Sends one event report (type, extra fields) in the background; the diagnostics uploader once the
// shell has wired it, else nothing is sent.
using EventReportSender = std::function<void(const std::string& event_type, const nlohmann::json& extra)>;
void set_event_report_sender(EventReportSender sender);

// Logs the failure, starts its "update_failed" report and returns the error text unchanged.
std::string report_update_failure(const std::string& stage, const std::optional<std::string>& target_version,
                                  const std::string& error);

// Test builds: reads AIRGAUGE_TEST_UPDATE_ENDPOINT, AIRGAUGE_TEST_UPDATE_PUBKEY and
// AIRGAUGE_TEST_VERSION_MANIFEST_URL so that a test's local server stands in for the vendor's.
void apply_update_test_settings_from_env();

// The two commands' work, apart from the shell. The check's result or error; the install's error, or
// nothing once restart (given the new version's program) has been called.
class Outcome;
Task<Outcome> run_check_for_update(UpdaterSettings settings);
Task<std::optional<std::string>> run_install_update(UpdaterSettings settings,
                                                    std::function<void(const std::filesystem::path&)> restart);

void register_update_commands();

}  // namespace airgauge
