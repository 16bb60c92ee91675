#include "capture/capture_state.h"

namespace airgauge {
namespace {

std::mutex g_hook_mutex;
CapturePauseHook g_hook;

}  // namespace

std::shared_ptr<CaptureState> new_capture_state() { return std::make_shared<CaptureState>(); }

void set_capture_pause_hook(CapturePauseHook hook) {
  std::lock_guard l(g_hook_mutex);
  g_hook = std::move(hook);
}

Task<void> capture_pause_point(std::string_view point) {
  CapturePauseHook hook;
  {
    std::lock_guard l(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) co_await hook(point);
}

}  // namespace airgauge
