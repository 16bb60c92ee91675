#include "capture/python_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include "build_config.h"
#include "platform/process.h"
#include "base/folders.h"
#include "base/text.h"

namespace airgauge {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

RuntimeLocations default_runtime_locations() {
  RuntimeLocations where;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    where.resource_error = os_error_text(ec.value());
  } else {
    where.resource_dir = exe.parent_path();
  }
#ifdef AIRGAUGE_DEV_BUILD
  where.fallback_dir = fs::path(build::kBinaryDir);
#endif
  return where;
}

std::variant<fs::path, std::string> resolve_python_bundle_path(const RuntimeLocations& where, std::string_view name) {
  if (!where.resource_dir)
    return fmt::format("Could not resolve python-bundle/{}: {}", name, where.resource_error);
  const fs::path resolved = *where.resource_dir / "python-bundle" / name;
  if (exists_following_links(resolved)) return resolved;
  if (where.fallback_dir) {
    const fs::path fallback = *where.fallback_dir / "python-bundle" / name;
    if (exists_following_links(fallback)) return fallback;
    return fmt::format("python-bundle/{} not found at {} or {}", name, resolved.string(), fallback.string());
  }
  return fmt::format("python-bundle/{} not found at {}", name, resolved.string());
}

std::vector<fs::path> find_cpython_dirs(const fs::path& runtime_dir, std::error_code& ec) {
  std::vector<fs::path> out;
  fs::directory_iterator it(runtime_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      break;
    }
    std::error_code entry_ec;
    const auto& entry = *it;
    auto status = entry.symlink_status(entry_ec);
    if (entry_ec || fs::is_symlink(status)) continue;
    const std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name) || !name.starts_with("cpython-")) continue;
    if (!fs::is_directory(entry.path(), entry_ec)) continue;
    out.push_back(entry.path());
  }
  return out;
}

std::variant<PythonRuntime, std::string> resolve_python_runtime(const RuntimeLocations& where) {
  auto python = env_text("AIRGAUGE_PYTHON");
  auto site = env_text("AIRGAUGE_SITE_PACKAGES");
  if (python && site) return PythonRuntime{*python, *site, {}};

  auto runtime = resolve_python_bundle_path(where, "runtime");
  if (auto* e = std::get_if<std::string>(&runtime)) return *e;
  auto site_packages = resolve_python_bundle_path(where, "site-packages");
  if (auto* e = std::get_if<std::string>(&site_packages)) return *e;
  const fs::path& runtime_dir = std::get<fs::path>(runtime);

  std::error_code ec;
  auto candidates = find_cpython_dirs(runtime_dir, ec);
  if (ec) return fmt::format("Could not read {}: {}", runtime_dir.string(), os_error_text(ec.value()));
  std::stable_sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  if (candidates.empty()) return fmt::format("No cpython-* install under {}", runtime_dir.string());
  const fs::path interpreter = candidates.front() / "bin" / "python3";
  if (!exists_following_links(interpreter))
    return fmt::format("Python launcher missing under {}", candidates.front().string());
  return PythonRuntime{interpreter, std::get<fs::path>(site_packages), runtime_dir};
}

std::variant<PythonRuntime, std::string> resolve_python_runtime() {
  return resolve_python_runtime(default_runtime_locations());
}

std::variant<PythonRuntime, std::string> resolve_python_runtime(const Shell&) { return resolve_python_runtime(); }

std::string build_child_path() {
  std::vector<std::string> parts;
  const fs::path home = home_dir();
  if (!home.empty()) parts.push_back((home / ".local" / "bin").string());
  if (auto inherited = env_text("PATH")) {
    std::string_view rest = *inherited;
    while (true) {
      auto colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      if (!part.empty()) parts.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> child_environment(const PythonRuntime& runtime) {
  std::vector<std::pair<std::string, std::string>> env;
  if (auto path = build_child_path(); !path.empty()) env.emplace_back("PATH", std::move(path));
  env.emplace_back("PYTHONPATH", runtime.site_packages.string());
  env.emplace_back("PYTHONUNBUFFERED", "1");
  env.emplace_back("PYTHONUTF8", "1");
  return env;
}

std::vector<std::string> child_env_remove() {
  if (build_child_path().empty()) return {"PATH"};
  return {};
}

}  // namespace airgauge
