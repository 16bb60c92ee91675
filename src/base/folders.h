#pragma once
// Where the program keeps its per-user files.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace airgauge {

namespace fs = std::filesystem;

// USERPROFILE when set, valid UTF-8 and not empty, else HOME under the same conditions, else empty.
fs::path home_dir();
// <home>/.airgauge, or the error "Could not determine home directory" for an empty home.
std::variant<fs::path, std::string> data_dir();
// HOME's data folder when USERPROFILE and HOME are both set and differ other than in ASCII case.
std::optional<fs::path> alternate_data_dir();
// <home>/.airgauge/logs/windows-app.log, computed without touching the disk.
fs::path log_file_path();

// Creates a folder and its missing parents with permissions for the user alone; errors ignored.
void create_private_dirs(const fs::path& dir);
// Writes a whole file readable by the user alone; false on any failure.
bool write_private_file(const fs::path& path, std::string_view bytes);

}  // namespace airgauge
