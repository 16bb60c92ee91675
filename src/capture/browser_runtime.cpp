#include "capture/browser_runtime.h"

#include "capture/python_runtime.h"

namespace airgauge {

HelperRuntimeSource browser_helper_runtime_source() {
  return []() -> std::variant<HelperRuntime, std::string> {
    auto resolved = resolve_python_runtime();
    if (auto* e = std::get_if<std::string>(&resolved)) return *e;
    const PythonRuntime& rt = std::get<PythonRuntime>(resolved);
    return HelperRuntime{rt.python, rt.site_packages, child_environment(rt), child_env_remove(), build_child_path()};
  };
}

}  // namespace airgauge
