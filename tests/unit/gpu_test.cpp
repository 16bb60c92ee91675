// Page compositing goes off where no render node can be opened: the folder's entries decide.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/gpu.h"
#include "test_env.h"

namespace airgauge::testing {
namespace {

TEST(GpuRenderNode, OnlyAnOpenableRenderNodeCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no entries", {}, false},
      {"a display card alone", {"card0"}, false},
      {"a render node", {"card0", "renderD128"}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& e : c.entries) spit(dir.path() / e, "");
    EXPECT_EQ(gpu_render_node_available(dir.path()), c.expected) << c.name;
  }
  EXPECT_FALSE(gpu_render_node_available("/nonexistent/dri"));
}

}  // namespace
}  // namespace airgauge::testing
