#include "browser/helper_runtime.h"

#include <mutex>

namespace airgauge {
namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}
HelperRuntimeSource& source() {
  static HelperRuntimeSource s;
  return s;
}

}  // namespace

void set_helper_runtime_source(HelperRuntimeSource s) {
  std::lock_guard l(source_mutex());
  source() = std::move(s);
}

std::variant<HelperRuntime, std::string> resolve_helper_runtime() {
  HelperRuntimeSource s;
  {
    std::lock_guard l(source_mutex());
    s = source();
  }
  if (!s) return std::string("The private runtime is not available");
  return s();
}

}  // namespace airgauge
