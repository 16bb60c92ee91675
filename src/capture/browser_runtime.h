#pragma once
// The private runtime handed down to the test-browser code, which sits below this layer.
#include "browser/helper_runtime.h"

namespace airgauge {

// Resolves the runtime afresh at every call, with the children's environment.
HelperRuntimeSource browser_helper_runtime_source();

}  // namespace airgauge
