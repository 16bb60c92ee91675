#pragma once
// The captures folder, where the capture tool writes its files.
#include <filesystem>
#include <string>
#include <variant>

namespace airgauge {

// AIRGAUGE_CAPTURES_DIR unchanged when set; else <home>/Documents/Airgauge/captures with the home
// taken HOME first, then USERPROFILE (created when missing). The error text for the user.
std::variant<std::filesystem::path, std::string> captures_dir();

}  // namespace airgauge
