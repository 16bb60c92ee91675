#pragma once
// The private runtime as the test-browser code needs it. Resolving it belongs to the capture layer,
// above this one, so the shell hands the resolver down at start-up (set_helper_runtime_source).
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace airgauge {

struct HelperRuntime {
  std::filesystem::path python;
  std::filesystem::path site_packages;
  // The child environment set on top of the inherited one, and the inherited names left out.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  std::string child_path;  // PATH for children, possibly empty
};

using HelperRuntimeSource = std::function<std::variant<HelperRuntime, std::string>()>;

void set_helper_runtime_source(HelperRuntimeSource source);
// The runtime, or the resolver's error text (also when no resolver was handed down).
std::variant<HelperRuntime, std::string> resolve_helper_runtime();

// An event to the page's windows; failures are the emitter's own business.
// Objects keep their members in the order they were written or relayed.
using EmitEvent = std::function<void(const std::string& channel, const nlohmann::ordered_json& payload)>;

}  // namespace airgauge
