#pragma once
// The private Python runtime that runs the analysis package, and the environment of its children.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace airgauge {

class Shell;
namespace fs = std::filesystem;

struct PythonRuntime {
  fs::path python;         // the interpreter children are started with
  fs::path site_packages;  // given to children as PYTHONPATH
  fs::path searched;       // the runtime folder the interpreter was found in; empty when named by AIRGAUGE_PYTHON
};

// Where the runtime is looked for: python-bundle/ in the resource folder (beside the executable), and
// in development builds also in the build tree.
struct RuntimeLocations {
  std::optional<fs::path> resource_dir;  // none when it could not be worked out
  std::string resource_error;            // why not
  std::optional<fs::path> fallback_dir;
};
RuntimeLocations default_runtime_locations();

// AIRGAUGE_PYTHON and AIRGAUGE_SITE_PACKAGES as a pair, else the bundle; the error text for the user.
std::variant<PythonRuntime, std::string> resolve_python_runtime();
std::variant<PythonRuntime, std::string> resolve_python_runtime(const Shell& app);
std::variant<PythonRuntime, std::string> resolve_python_runtime(const RuntimeLocations& where);

// The path of python-bundle/<name> (resource folder first, then the fallback) or the error text.
std::variant<fs::path, std::string> resolve_python_bundle_path(const RuntimeLocations& where, std::string_view name);

// The cpython-* folders of a runtime folder in listing order (links and non-folders skipped).
std::vector<fs::path> find_cpython_dirs(const fs::path& runtime_dir, std::error_code& ec);

// PATH for children: <home>/.local/bin, then the inherited PATH, never with an empty component.
std::string build_child_path();

// The variables every child of the runtime gets on top of the inherited environment (PATH only when
// it has a component; see child_env_remove).
std::vector<std::pair<std::string, std::string>> child_environment(const PythonRuntime& runtime);
// The inherited variables a child of the runtime must not see: PATH when no component is left, since
// an empty PATH means the current folder.
std::vector<std::string> child_env_remove();

}  // namespace airgauge
