#pragma once
// The capture tool's whole life in the host: start with its command line, the five tasks that relay its
// output and watch over it, the lines that steer it, and the stop.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_config.h"
#include "capture/capture_state.h"
#include "capture/event_sink.h"
#include "diagnostics/connectivity.h"
#include "platform/metered.h"
#include "platform/runtime.h"

namespace airgauge {

class Shell;
struct BrowserState;

struct CaptureTimings {
  std::chrono::milliseconds watchdog{30000};           // first JSON line due within this after the start
  std::chrono::milliseconds grace{15000};              // after STOP, before the forced kill
  std::chrono::milliseconds probe_interval{500};       // probe rows are sent in batches this often
  std::chrono::milliseconds connectivity_limit{5000};  // the stop's wait for the connectivity check
  std::chrono::milliseconds endmeta_pause{100};        // between ENDMETA and STOP
  std::chrono::milliseconds write_deadline{2000};      // a line to a tool that does not read fails after this
};

// What the capture code needs from the rest of the program.
struct CaptureHost {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<BrowserState> browser;  // may be null: no test-browser fetch to stop
  // Cancelled at its time limit (a blocking step then runs on to its end on the blocking pool, its
  // result dropped): the coroutine it returns must not depend on the function object that made it.
  std::function<Task<ConnectivityResult>()> check_connectivity;
  std::function<MeteredState()> metered = is_metered_connection;
  CaptureTimings timings;
};

// The host of the running program: the window's events, its BrowserState, the real connectivity check.
CaptureHost program_capture_host(Shell& app);

// "wifi_capture_<UTC %Y%m%dT%H%M%SZ>.csv"
std::string capture_file_name(std::chrono::system_clock::time_point when);

// The name of a capture starting at `when` that no file in `folder` has yet: a capture that starts in
// the second of an earlier one (its file and capture id are named by that second) takes the next free one.
std::string free_capture_file_name(const std::filesystem::path& folder, std::chrono::system_clock::time_point when);

// The capture tool's extra arguments: "--metered" "yes" only when metered.
std::vector<std::string> metered_args(MeteredState state);

// The capture tool's arguments after the interpreter, each flag and value its own element.
std::vector<std::string> capture_tool_args(const CaptureConfig& config, const std::string& capture_file,
                                           bool auto_upload, MeteredState metered);

// Starts the capture; none once the tool is running, else the error text for the page.
Task<std::optional<std::string>> launch_capture(std::shared_ptr<CaptureState> state, CaptureConfig config,
                                                CaptureHost host);

// The text up to the first "\n" (and a "\r" right before it).
std::string first_line(std::string_view text);
// "ENDMETA {...}\n" with the three members in their order, written compactly.
std::string endmeta_line(bool auto_upload, bool gateway_reachable, bool internet_reachable);

// The line writers; each writes only while a tool's input is held and ignores its errors.
Task<void> send_note(CaptureState& state, std::string text, CaptureTimings timings = {});
Task<void> request_speed_test(CaptureState& state, CaptureTimings timings = {});
Task<void> request_youtube_test(CaptureState& state, CaptureTimings timings = {});
// Tells a running tool the new automatic-upload setting; a failure is logged.
Task<void> send_autoupload_to_capture(CaptureState& state, bool on, CaptureTimings timings = {});
Task<std::vector<std::string>> get_stderr(CaptureState& state);

// Asks the tool to finish: the connectivity check (bounded), ENDMETA when it finished in time, STOP,
// the end of its input, and the forced kill after the grace period. The error text or none.
Task<std::optional<std::string>> stop_capture(std::shared_ptr<CaptureState> state, CaptureHost host);

// The one sentence "capture-ended" shows for the tool's last standard-error lines.
std::string friendly_capture_error(const std::vector<std::string>& lines);

// The runtime check: the interpreter imports the analysis package within the limit. None on success,
// else the error text; "bootstrap-progress" events go to the sink. The first run after
// start_runtime_check answers from the check begun there; the limit counts from the run's own start.
Task<std::optional<std::string>> run_bootstrap(std::shared_ptr<EventSink> events,
                                               std::chrono::milliseconds limit = std::chrono::seconds(15));

// Begins the runtime check's import at program start, so that the page's first check need not wait
// for the interpreter's start-up.
void start_runtime_check();

// True once the check begun at program start has ended and no run has taken it yet.
bool runtime_check_ended();

// Attaches the capture commands' bodies to the dispatcher.
void register_capture_commands();

}  // namespace airgauge
