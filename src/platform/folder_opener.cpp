#include "platform/folder_opener.h"

#include <gio/gio.h>

namespace airgauge {

std::optional<std::string> open_folder(Shell& app, const std::filesystem::path& folder) {
  g_autoptr(GFile) file = g_file_new_for_path(folder.c_str());
  g_autofree char* uri = g_file_get_uri(file);
  if (!uri) return std::string("no URI for the folder");
  return app.open_url(uri);
}

}  // namespace airgauge
