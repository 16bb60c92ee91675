#pragma once
// The program's compiled-in shell configuration: identity, the window, the page and its bridge,
// the URL opener's scope and the self-updater's endpoint and key.
#include <string>
#include <vector>

#include "base/version.h"
#include "context/assets.h"
#include "platform/shell.h"

namespace airgauge {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name = "Airgauge";
  SemVer version;
  std::string authors = "Airgauge";
  std::string description = "Airgauge - Network characterization tool";
  std::string package_name = "airgauge";
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppContext {
  std::string product_name = "Airgauge";
  std::string version;
  std::string identifier = "com.velquor.app";
  WindowConfig window;
  UpdaterConfig updater;
  PackageInfo package;
  std::vector<std::string> url_scope;
  const AssetTable* assets = nullptr;
};

AppContext build_app_context(const AssetTable& assets);
// "1.2.3" with no pre-release or build part; panics otherwise.
SemVer parse_semver(const std::string& text);

}  // namespace airgauge
