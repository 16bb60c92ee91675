#pragma once
// Shows a folder in the user's file manager through the desktop's default handler.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace airgauge {

// Hands the folder's file URI to the default handler without waiting for it; the error text when no
// handler could be started.
std::optional<std::string> open_folder(Shell& app, const std::filesystem::path& folder);

}  // namespace airgauge
