#include "store/captures_dir.h"

#include <cstdlib>
#include <fmt/format.h>

#include "platform/process.h"
#include "base/text.h"

namespace airgauge {

namespace fs = std::filesystem;

std::variant<fs::path, std::string> captures_dir() {
  auto valid = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && is_valid_utf8(v) ? v : nullptr;
  };
  if (const char* dir = valid("AIRGAUGE_CAPTURES_DIR")) return fs::path(dir);
  const char* home = valid("HOME");
  if (!home) home = valid("USERPROFILE");
  if (!home) return std::string("Could not determine home directory");
  const fs::path dir = fs::path(home) / "Documents" / "Airgauge" / "captures";
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    std::error_code create_ec;
    fs::create_directories(dir, create_ec);
    if (create_ec) return fmt::format("Failed to create captures directory: {}", os_error_text(create_ec.value()));
  }
  return dir;
}

}  // namespace airgauge
