#pragma once
// The upload consent: the user's one answer to automatic upload, stored in windows-app.json in the data
// folder and kept in a process-wide cache after the first read.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace airgauge {

struct ConsentState {
  bool auto_upload = true;
  bool unanswered = true;  // no explicit answer stored; auto_upload is then a default
};

struct Prefs {
  std::optional<bool> auto_upload;
  std::map<std::string, nlohmann::json> other_keys;  // kept untouched, in ascending key order
};

struct PrefsMissing {};
using PrefsOutcome = std::variant<Prefs, PrefsMissing, std::string>;

inline constexpr const char* kPrefsFile = "windows-app.json";

PrefsOutcome read_prefs_file(const std::filesystem::path& path);
PrefsOutcome load_prefs();
// The file's text for a consent answer: "auto_upload" first, then the other keys, two-space indent.
std::string serialize_prefs(bool enabled, const std::map<std::string, nlohmann::json>& other_keys);

// The current consent; loads the cache on first use. Never fails.
ConsentState read_upload_consent();
// Stores the answer in the primary file and then in the cache; the error text on failure.
std::optional<std::string> write_upload_consent(bool enabled);

// For tests: back to the not-loaded state.
void reset_upload_consent_cache();

// At start: removes the temporary file of a consent write that was killed midway.
void remove_stale_prefs_temporary();

}  // namespace airgauge
