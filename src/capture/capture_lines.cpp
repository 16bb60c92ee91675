#include <fmt/format.h>

#include "capture/capture_control.h"
#include "capture/capture_relay.h"
#include "base/log.h"
#include "store/consent.h"

namespace airgauge {
namespace {

// Writes one line to the running capture's tool; none when written or when no capture runs.
Task<std::optional<std::string>> write_line(CaptureState& st, std::string line, CaptureTimings timings) {
  auto session = st.running_session();
  if (!session) co_return std::nullopt;
  auto input = co_await session->input().lock();
  if (!*input) co_return std::nullopt;
  co_return co_await (*input)->write_all(std::move(line), timings.write_deadline);
}

Task<void> force_kill_after_grace(std::shared_ptr<CaptureSession> session, CaptureTimings timings) {
  co_await sleep_for(timings.grace);
  // Only the capture that was asked to stop, through the handle from its own spawn.
  if (session->ended()) co_return;
  host_stderr_line(fmt::format("[airgauge] Process did not exit within {}s, force killing PID {}",
                               std::chrono::duration_cast<std::chrono::seconds>(timings.grace).count(), session->pid()));
  session->child()->kill_group();
}

}  // namespace

std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::string endmeta_line(bool auto_upload, bool gateway_reachable, bool internet_reachable) {
  return fmt::format("ENDMETA {{\"auto_upload\":{},\"gateway_reachable\":{},\"internet_reachable\":{}}}\n", auto_upload,
                     gateway_reachable, internet_reachable);
}

Task<void> send_note(CaptureState& st, std::string text, CaptureTimings timings) {
  (void)co_await write_line(st, fmt::format("NOTE {}\n", first_line(text)), timings);
}

Task<void> request_speed_test(CaptureState& st, CaptureTimings timings) {
  (void)co_await write_line(st, "SPEEDTEST\n", timings);
}

Task<void> request_youtube_test(CaptureState& st, CaptureTimings timings) {
  (void)co_await write_line(st, "TESTYOUTUBE\n", timings);
}

Task<void> send_autoupload_to_capture(CaptureState& st, bool on, CaptureTimings timings) {
  const char* word = on ? "ON" : "OFF";
  auto e = co_await write_line(st, fmt::format("AUTOUPLOAD {}\n", word), timings);
  if (e)
    log_warn("Capture", fmt::format("AUTOUPLOAD {} not delivered to the capture: {}", word, *e));
}

Task<std::vector<std::string>> get_stderr(CaptureState& st) {
  auto session = st.session();
  if (!session) co_return std::vector<std::string>();
  auto tail = co_await session->stderr_tail().lock();
  co_return std::vector<std::string>(tail->begin(), tail->end());
}

Task<std::optional<std::string>> stop_capture(std::shared_ptr<CaptureState> state, CaptureHost host) {
  // The capture to stop is the one running now; whatever starts later is not this command's.
  std::shared_ptr<CaptureSession> session = state->running_session();
  if (!session) co_return "No capture running";

  // The check runs without the input lock, so notes sent meanwhile still reach the tool.
  std::optional<ConnectivityResult> check =
      co_await with_deadline(host.check_connectivity(), host.timings.connectivity_limit);
  co_await capture_pause_point("stop-checked");

  std::optional<std::string> error;
  {
    auto input = co_await session->input().lock();
    if (*input) {
      if (check) {
        const bool auto_upload = read_upload_consent().auto_upload;
        (void)co_await (*input)->write_all(
            endmeta_line(auto_upload, check->gateway_reachable, check->internet_reachable), host.timings.write_deadline);
        co_await sleep_for(host.timings.endmeta_pause);
      }
      auto e = co_await (*input)->write_all("STOP\n", host.timings.write_deadline);
      if (e) {
        // The pipe stays, so the user can ask again; the forced kill below still ends a tool that
        // cannot be told to stop.
        error = fmt::format("Failed to write STOP: {}", *e);
      } else {
        input->reset();
      }
    }
  }
  if (!session->ended()) Runtime::get().spawn(force_kill_after_grace(session, host.timings));
  co_return error;
}

}  // namespace airgauge
