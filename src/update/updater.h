#pragma once
// Our self-updater: the update manifest, newer-version check, streamed download, minisign check,
// unpacking beside the running version and the atomic switch of the `current` link.
//
// Install folder layout (the root is found from the running program):
//   <root>/versions/<version>/...   one `cmake --install` tree per version (bin/, lib/airgauge/, share/)
//   <root>/current -> versions/<version>   what users and the desktop entry start
// The program runs as <root>/versions/<version>/<rel>, <rel> usually lib/airgauge/airgauge; the new
// version is started as <root>/versions/<new>/<rel>. An install holds an exclusive lock on the
// versions folder itself, so a refused or failed install leaves no file behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace airgauge {

inline constexpr const char* kUpdatePlatform = "linux-x86_64";

// The most a package download may write when its signature names no size: far above a real package,
// so that a server streaming without end cannot fill the disk.
inline constexpr uint64_t kMaxPackageBytes = uint64_t(1) << 30;

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  std::filesystem::path program;  // the running executable, links resolved; empty: unknown
  std::chrono::milliseconds manifest_limit{30000};
  std::chrono::milliseconds download_limit{std::chrono::hours(1)};
  uint64_t package_limit = kMaxPackageBytes;
};

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the .minisig file's text
};

// Where an install goes, found from the running program.
struct InstallLayout {
  std::filesystem::path root;
  std::filesystem::path running_tree;  // <root>/versions/<running>
  std::filesystem::path program_rel;   // the program inside a version's tree
};
std::variant<InstallLayout, std::string> locate_install(const std::filesystem::path& program);

// Numeric dotted versions; true when a is newer than b (missing parts count as 0).
bool version_newer(const std::string& a, const std::string& b);

class Updater {
 public:
  // Fails with the error text when the settings are unusable (no endpoint, not HTTPS).
  static std::variant<Updater, std::string> obtain(UpdaterSettings settings);

  // Blocking. The offer when a newer version is published, nothing when not, else the error text.
  std::variant<std::optional<UpdateOffer>, std::string> check() const;

  // Blocking. Downloads, verifies and installs the offer; the new version's program on success.
  std::variant<std::filesystem::path, std::string> download_and_install(const UpdateOffer& offer) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
  UpdaterSettings settings_;
};

// The update manifest's offer for this platform; nothing when it offers no newer version.
std::variant<std::optional<UpdateOffer>, std::string> parse_update_manifest(std::string_view body,
                                                                            const std::string& current_version);

}  // namespace airgauge
