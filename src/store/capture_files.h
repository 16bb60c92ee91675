#pragma once
// Single capture files: read one whole, delete one with its companion and registry entry. A file
// name from the page is accepted only when it holds no NUL and names a regular file strictly inside
// the captures folder once links and relative steps are resolved.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace airgauge {

struct ContainedCapture {
  std::filesystem::path folder;     // the captures folder as configured
  std::filesystem::path joined;     // `file` joined to it, as given
  std::filesystem::path canonical;  // where that leads once links and relative steps are resolved
};
// The capture named by `file`, or the error text (`denied` when it does not lie inside).
std::variant<ContainedCapture, std::string> contained_capture(const std::string& file, const char* denied);

// "<name without .csv>_throughput_raw.csv": the raw throughput file written beside a capture.
std::string throughput_raw_name(std::string_view capture_file);

std::variant<std::string, std::string> read_capture(const std::string& file);  // the text, or the error (index 1)
std::optional<std::string> delete_capture(const std::string& file);

// Removes every object whose "file" is a string equal to the name; everything else stays in order.
std::vector<nlohmann::json> remove_registry_entry(std::vector<nlohmann::json> elements, const std::string& file);

// Rewrites captures.json without the entries of `file`, under the registry's lock file, through a
// temporary file and a rename. Any failure leaves the registry as it was; a registry that is missing,
// unreadable or unparsable is no failure, one that cannot be written, or whose lock another process
// holds for longer than `lock_limit`, gives the error text.
inline constexpr std::chrono::milliseconds kRegistryLockLimit{5000};
std::optional<std::string> remove_from_registry_file(const std::filesystem::path& folder, const std::string& file,
                                                      std::chrono::milliseconds lock_limit = kRegistryLockLimit);

// Removes the registry's temporary files that a writer killed between writing and renaming left in
// the captures folder (those untouched for a minute; a running writer's stays).
void remove_stale_registry_temporaries();

}  // namespace airgauge
