#pragma once
// The scripted fake test-browser helper (tests/fake_tool/helper), reached through the runtime overrides.
#include "capture/browser_runtime.h"
#include "capture_support.h"

namespace airgauge::testing {

// The shell hands the runtime down at start-up; the tests do the same once.
inline const bool kHelperRuntimeHandedDown = (set_helper_runtime_source(browser_helper_runtime_source()), true);

class FakeHelper {
 public:
  explicit FakeHelper(const std::vector<json>& steps, int exit_code = 0)
      : python_("AIRGAUGE_PYTHON", system_python()),
        site_("AIRGAUGE_SITE_PACKAGES",
              (std::filesystem::path(build::kSourceDir) / "tests" / "fake_tool" / "helper").string()),
        folder_env_("FAKE_HELPER_DIR", dir_.path().string()),
        no_bytecode_("PYTHONDONTWRITEBYTECODE", "1") {
    json doc = json::object();
    doc["steps"] = json::array();
    for (const auto& s : steps) doc["steps"].push_back(s);
    doc["exit_code"] = exit_code;
    spit(dir_.path() / "script.json", doc.dump());
  }
  void check(const json& c) { spit(dir_.path() / "check.json", c.dump()); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  bool started() const { return std::filesystem::exists(dir_.path() / "pid"); }
  pid_t pid() const { return read_pid("pid"); }
  std::optional<pid_t> grandchild() const {
    if (!eventually([this] { return std::filesystem::exists(dir_.path() / "grandchild_pid"); }, 5s)) return std::nullopt;
    return read_pid("grandchild_pid");
  }
  json argv() const { return json::parse(slurp(dir_.path() / "argv.json")); }
  json env() const { return json::parse(slurp(dir_.path() / "env.json")); }
  std::string stdin_name() const { return slurp(dir_.path() / "stdin"); }

 private:
  pid_t read_pid(const char* name) const {
    eventually([&] { return std::filesystem::exists(dir_.path() / name); });
    return static_cast<pid_t>(std::stol(slurp(dir_.path() / name)));
  }
  TempDir dir_;
  ScopedEnv python_, site_, folder_env_, no_bytecode_;
};

inline json out(const json& v) { return {{"out", v.is_string() ? v.get<std::string>() : v.dump()}}; }

}  // namespace airgauge::testing
