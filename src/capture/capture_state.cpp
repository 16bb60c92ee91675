#include "capture/capture_state.h"

namespace airgauge {

std::shared_ptr<CaptureState> new_capture_state() { return std::make_shared<CaptureState>(); }

}  // namespace airgauge
