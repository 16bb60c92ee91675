#pragma once
// What the asset scheme answers for one request path; the shell asks its configured server for it.
#include <memory>
#include <string>

namespace airgauge {

// An asset answered to the web view: decoded bytes and content type. The bytes are shared with the
// table's decoded copy, so a request hands them to the web view without copying them.
struct ServedAsset {
  std::string key;
  std::shared_ptr<const std::string> data;
  std::string content_type;

  const std::string& bytes() const {
    static const std::string none;
    return data ? *data : none;
  }
};

}  // namespace airgauge
