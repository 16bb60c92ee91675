#include "capture/capture_relay.h"

#include <cstdio>
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace airgauge {
namespace {


constexpr const char* kWatchdogError =
    "The capture tool started but is not responding. This may indicate a Python configuration issue — try "
    "reinstalling the app.";

constexpr auto kStderrDrainLimit = std::chrono::seconds(2);

// A page that does not move for this long gets the next event anyway, so a hung page cannot hold the
// capture up for good.
constexpr auto kPageStallLimit = std::chrono::seconds(5);
constexpr auto kPagePoll = std::chrono::milliseconds(5);

Task<void> wait_for_page(EventSink& events) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + kPageStallLimit;
  while (events.backlog().events >= kMaxUndeliveredEvents && std::chrono::steady_clock::now() < until) {
    timer.expires_after(kPagePoll);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

void host_stderr_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Task<void> read_capture_stdout(CaptureRun run, UniqueFd out) {
  PipeLineReader reader(std::move(out));
  CaptureSession& session = *run.session;
  while (auto line = co_await reader.next_line()) {
    // A capture the watchdog has ended is drained to its end but says nothing more.
    if (session.ended()) continue;
    // Not UTF-8 or not JSON: dropped like any other line that does not parse.
    if (!is_valid_utf8(*line)) continue;
    PageJson value = PageJson::parse(*line, nullptr, false);
    if (value.is_discarded()) continue;
    session.events_seen.store(true);
    const PageJson* kind = nullptr;
    if (value.is_object()) {
      auto it = value.find("event");
      if (it != value.end() && it->is_string()) kind = &*it;
    }
    if (kind && *kind == "probe") {
      // The line itself is the row's JSON text: it has just parsed whole, and what the parser accepts
      // the page's parser takes too, except a byte-order mark in front.
      std::string_view row = *line;
      if (row.starts_with("\xEF\xBB\xBF")) row.remove_prefix(3);
      // The lock is almost always free: take it without suspending when it is.
      if (auto probes = session.probes().try_lock()) {
        (*probes)->push(row);
      } else {
        auto locked = co_await session.probes().lock();
        locked->push(row);
      }
      continue;
    }
    if (kind && *kind == "complete") session.complete_seen.store(true);
    if (run.events->backlog().events >= kMaxUndeliveredEvents) co_await wait_for_page(*run.events);
    run.events->emit("capture-event", value);
  }

  // The tool's last standard-error lines may still be in their pipe: give the stderr reader a moment to
  // reach its end, so that a failure is not reported without its cause.
  if (!session.ended()) (void)co_await with_deadline(Latch::wait(session.stderr_done), kStderrDrainLimit);

  // The end of the output ends the capture, unless the watchdog got there first.
  if (!run.state->end_capture(session)) co_return;
  co_await capture_pause_point("output-ended");
  uint64_t dropped = 0;
  {
    auto probes = co_await session.probes().lock();
    if (!probes->empty()) run.events->emit_text("probe-batch", probes->take_batch());
    dropped = probes->dropped;
  }
  if (dropped)
    log_warn("Capture", fmt::format("{} probe rows were dropped: the page fell behind the capture tool", dropped));
  {
    auto input = co_await session.input().lock();
    input->reset();
  }
  std::vector<std::string> tail;
  {
    auto t = co_await session.stderr_tail().lock();
    tail.assign(t->begin(), t->end());
  }
  PageJson error = nullptr;
  if (!session.complete_seen.load() && !tail.empty()) error = friendly_capture_error(tail);
  run.events->emit("capture-ended", {{"error", error}, {"stderr", tail}});
}

Task<void> read_capture_stderr(CaptureRun run, UniqueFd err) {
  PipeLineReader reader(std::move(err));
  while (auto line = co_await reader.next_line()) {
    // Lines that are not UTF-8 are kept readable rather than ending the reader, which would leave the
    // tool blocked on a full pipe.
    std::string text = is_valid_utf8(*line) ? std::move(*line) : utf8_lossy(*line);
    host_stderr_line("[airgauge] " + text);
    log_debug_queued("PythonStderr", text);
    auto tail = co_await run.session->stderr_tail().lock();
    tail->push_back(std::move(text));
    while (tail->size() > CaptureSession::kMaxStderrLines) tail->pop_front();
  }
  run.session->stderr_done->set();
}

Task<void> forward_probe_batches(CaptureRun run) {
  CaptureSession& session = *run.session;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    next += run.timings.probe_interval;
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
    if (session.ended()) co_return;
    // While the page still handles the last batch, the rows wait and join the next one.
    if (run.events->backlog().probe_batches > 0) continue;
    // Emitted under the lock, so that a batch taken here cannot reach the page after the reader's last
    // one (emitting never blocks).
    auto probes = co_await session.probes().lock();
    if (!probes->empty()) run.events->emit_text("probe-batch", probes->take_batch());
  }
}

Task<void> capture_child_reaper(std::shared_ptr<Child> child) {
  co_await child->exited();
  // What is left of the tool's process group (a grandchild holding its pipes would otherwise keep the
  // capture open forever) ends with it; the zombie still holds the group id, so no other group is hit.
  child->kill_group();
  co_await child->wait();
}

Task<void> capture_startup_watchdog(CaptureRun run) {
  co_await sleep_for(run.timings.watchdog);
  CaptureSession& session = *run.session;
  if (session.events_seen.load()) co_return;
  if (!run.state->end_capture(session)) co_return;
  host_stderr_line("[airgauge] 30s startup watchdog fired — no events received");
  session.child()->kill_group();
  run.events->emit("capture-ended", {{"error", kWatchdogError}, {"stderr", PageJson::array()}});
}

std::string friendly_capture_error(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  if (text.find("No module named") != std::string::npos) {
    const std::string marker = "No module named ";
    auto first = text.find(marker);
    if (first != std::string::npos) {
      std::string piece = text.substr(first + marker.size());
      if (auto next = piece.find(marker); next != std::string::npos) piece.resize(next);
      auto q1 = piece.find('\'');
      if (q1 != std::string::npos) {
        std::string name = piece.substr(q1 + 1);
        if (auto q2 = name.find('\''); q2 != std::string::npos) name.resize(q2);
        return fmt::format("Missing Python module '{}'. Try reinstalling the app.", name);
      }
    }
    return "Missing Python module. Try reinstalling the app.";
  }
  if (text.find("Permission denied") != std::string::npos || text.find("permission denied") != std::string::npos)
    return "Permission denied — the capture tool could not access a required resource.";
  if (text.find("Address already in use") != std::string::npos)
    return "A network port is already in use. Close other network tools and retry.";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!trim_ws(*it).empty()) return fmt::format("Test failed: {}", *it);
  return "Test ended unexpectedly. Partial results may be available.";
}

}  // namespace airgauge
