#pragma once
// Whether this machine has a graphics card the program's user can draw with.
#include <filesystem>

namespace airgauge {

// True when `dri_dir` holds a DRM render node ("renderD<N>") that this user may open for reading and
// writing. Without one, GL runs in a software renderer.
bool gpu_render_node_available(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace airgauge
