#include "store/capture_link.h"

#include <mutex>

namespace airgauge {
namespace {

std::mutex g_mutex;
CaptureLink g_link;

}  // namespace

void set_capture_link(CaptureLink link) {
  std::lock_guard l(g_mutex);
  g_link = std::move(link);
}

CaptureLink capture_link() {
  std::lock_guard l(g_mutex);
  return g_link;
}

}  // namespace airgauge
