#include "store/runner_state.h"

namespace airgauge {

std::shared_ptr<UploadRunnerState> new_upload_runner_state() { return std::make_shared<UploadRunnerState>(); }

}  // namespace airgauge
