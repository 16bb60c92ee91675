#pragma once
// The test-browser helper (the management tool's `browser` sub-command): its command line and
// environment, the link facts handed to a fetch, and the short runs behind browser_status and
// browser_set_pref.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "browser/link_args.h"
#include "platform/metered.h"
#include "platform/process.h"

namespace airgauge {

inline constexpr const char* kHelperTooOld =
    "The bundled helper does not support browser management (app and helper versions differ). Reinstall the app.";
inline constexpr std::chrono::seconds kHelperOnceLimit{45};

// The helper's spawn options (stdin the null device, stdout and stderr piped), or the runtime's error.
std::variant<SpawnOptions, std::string> browser_helper_command(const std::vector<std::string>& extra_args);

// The shortest decimal text that reads back as the same double, never in exponent form; integral
// values without a decimal point.
std::string format_helper_number(double value);

// The ensure flags, in their fixed order.
std::vector<std::string> link_args_to_flags(const std::optional<LinkArgs>& link, bool manual, MeteredState metered);

// The argument list as the log shows it: ["a", "b\"c"].
std::string debug_args(const std::vector<std::string>& args);

// A child's whole standard output and error, and how it ended.
struct CollectedRun {
  std::string out, err;
  ExitStatus status;
};
Task<CollectedRun> collect_run(std::shared_ptr<Child> child, UniqueFd out, UniqueFd err);

// One helper run to its end within `limit`: the first JSON line of its output, or the error text.
Task<std::variant<nlohmann::ordered_json, std::string>> run_browser_helper_once(std::vector<std::string> extra_args,
                                                                        std::chrono::milliseconds limit = kHelperOnceLimit);

Task<std::variant<nlohmann::ordered_json, std::string>> browser_status();
Task<std::variant<nlohmann::ordered_json, std::string>> browser_set_pref(std::string pref);

// Registers browser_status, browser_set_pref, browser_ensure, check_chromium and install_chromium.
void register_browser_commands();

}  // namespace airgauge
