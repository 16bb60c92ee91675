#pragma once
// The vendor's version manifest: fetched on request, validated, cached in the data folder and handed
// to the page as the exact text received.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.h"

namespace airgauge {

// The most a manifest's body may hold, for this one and the updater's: a real one is a few hundred
// bytes, and a server that streams without end must not fill the host's memory.
inline constexpr size_t kMaxManifestBytes = size_t(1) << 20;

// One or more runs of ASCII digits separated by single full stops; only JSON text qualifies.
// Digits in dot-separated parts, none empty ("1.0.21").
bool dotted_number(std::string_view s);
bool is_numeric_version(const nlohmann::json& value);
// One JSON object whose "latest" and "minimum" are numeric versions.
bool validate_version_manifest(std::string_view body);

// <home>/.airgauge/windows-version.json (relative to the working folder for an empty home).
std::filesystem::path version_cache_path();
// The cache's whole text, or nothing when it is missing or not UTF-8.
std::optional<std::string> read_version_cache();
// At start: removes the temporary file of a cache write that was killed midway.
void remove_stale_version_cache_temporary();

// Through windows-version.json.tmp and a rename; logs the outcome, never fails its caller.
void write_version_cache(std::string_view body);

struct VersionManifestOptions {
  std::string url;
  std::chrono::milliseconds limit{10000};
};
VersionManifestOptions default_version_manifest_options();
void override_version_manifest_url(std::string url);

// The body of a usable manifest (also cached), or nothing; every failure is logged and folds into nothing.
Task<std::optional<std::string>> refresh_version_manifest(VersionManifestOptions options = default_version_manifest_options());

void register_version_manifest_commands();

}  // namespace airgauge
