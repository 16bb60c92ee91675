#pragma once
// What the asset scheme answers for one request path; the shell asks its configured server for it.
#include <string>

namespace airgauge {

// An asset answered to the web view: decoded bytes and content type.
struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string content_type;
};

}  // namespace airgauge
