#pragma once
// Where the capture code sends its events: the page in the program, a recorder in tests.
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace airgauge {

class Shell;

// Events handed to a sink that the page has not yet taken (queued, or its listeners still running).
struct EventBacklog {
  size_t events = 0;         // of every channel
  size_t probe_batches = 0;  // of them, "probe-batch"
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // From any thread; must not block. Failures are the sink's own business. Objects reach the page with
  // their members in the order they were written or relayed.
  virtual void emit(const std::string& channel, const nlohmann::ordered_json& payload) = 0;
  // The same with the payload already written as JSON text, which saves a parse where the text is at
  // hand (the probe rows).
  virtual void emit_text(const std::string& channel, std::string json_text) {
    emit(channel, nlohmann::ordered_json::parse(json_text));
  }
  // A sink that hands events over at once has no backlog.
  virtual EventBacklog backlog() const { return {}; }
};

// Forwards to the window's event channels.
std::shared_ptr<EventSink> shell_event_sink(Shell& app);

}  // namespace airgauge
