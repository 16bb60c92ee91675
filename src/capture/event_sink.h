#pragma once
// Where the capture code sends its events: the page in the program, a recorder in tests.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace airgauge {

class Shell;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // From any thread; must not block. Failures are the sink's own business.
  virtual void emit(const std::string& channel, const nlohmann::json& payload) = 0;
};

// Forwards to the window's event channels.
std::shared_ptr<EventSink> shell_event_sink(Shell& app);

}  // namespace airgauge
