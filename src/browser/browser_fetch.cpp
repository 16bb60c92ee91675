#include "browser/browser_fetch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <fmt/format.h>

#include "browser/browser_helper.h"
#include "platform/async_sync.h"
#include "platform/job_slots.h"
#include "base/log.h"
#include "base/text.h"

namespace airgauge {


namespace {

constexpr size_t kStderrTailLines = 50;

Task<std::vector<std::string>> read_browser_stderr(UniqueFd err) {
  PipeLineReader reader(std::move(err));
  std::deque<std::string> tail;
  while (auto line = co_await reader.next_line()) {
    if (!is_valid_utf8(*line)) break;
    log_debug_queued("BrowserStderr", *line);
    tail.push_back(std::move(*line));
    if (tail.size() > kStderrTailLines) tail.pop_front();
  }
  co_return std::vector<std::string>(tail.begin(), tail.end());
}

std::string text_or_dash(const PageJson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string("-");
}

// Gives back the claim unless it was handed on.
struct Claim {
  FetchClaim* flag;
  uint64_t id;
  bool held = true;
  ~Claim() {
    if (held) flag->release(id);
  }
};

}  // namespace

PageJson interrupted_completion() {
  return {{"event", "browser_complete"}, {"ok", false}, {"state", "waiting"}, {"reason", "interrupted"},
          {"error", nullptr}};
}

Task<std::optional<std::string>> run_browser_fetch(std::shared_ptr<BrowserState> state, std::optional<LinkArgs> link,
                                                   bool manual, FetchHost host) {
  using namespace asio::experimental::awaitable_operators;
  BrowserState& st = *state;
  const uint64_t id = FetchClaim::next_id();
  if (!st.fetch_running.claim(id)) co_return std::string("A browser download is already running");
  Claim claim{&st.fetch_running, id};

  const MeteredState metered = co_await on_blocking_pool(host.metered);
  std::vector<std::string> args = {"ensure"};
  for (auto& f : link_args_to_flags(link, manual, metered)) args.push_back(std::move(f));
  auto command = browser_helper_command(args);
  if (auto* e = std::get_if<std::string>(&command)) co_return *e;
  SpawnOptions options = std::get<SpawnOptions>(std::move(command));
  // Its whole tree ends with job slot 1, also descendants in sessions of their own (a browser calls setsid).
  options.guarded = true;
  auto spawned = spawn(options);
  if (auto* e = std::get_if<std::string>(&spawned)) co_return fmt::format("Could not start the bundled helper: {}", *e);
  std::shared_ptr<Child> child = std::get<std::shared_ptr<Child>>(spawned);
  const pid_t our_pid = child->pid();
  if (auto e = assign_to_job_object(1, child))
    log_warn("Browser", fmt::format("job object assignment failed (fetch will not die with a crash): {}", *e));

  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  if (!out || !err) {
    if (child->kill()) (void)co_await child->wait();
    co_return std::string("Could not read from the bundled helper");
  }
  {
    auto slot = co_await st.fetch_slot.lock();
    slot->child = child;
    slot->owner = id;
  }
  claim.held = false;  // from here the end below, or an abort, gives it back

  auto tail_done = std::make_shared<Latch>();
  auto tail = std::make_shared<std::vector<std::string>>();
  Runtime::get().spawn([](UniqueFd err, std::shared_ptr<Latch> done,
                          std::shared_ptr<std::vector<std::string>> tail) -> Task<void> {
    *tail = co_await read_browser_stderr(std::move(err));
    done->set();
  }(std::move(err), tail_done, tail));

  bool completion_seen = false;
  bool cancelled = false;
  {
    PipeLineReader reader(std::move(out));
    for (;;) {
      auto next = co_await (reader.next_line() || st.fetch_cancel.wait());
      if (next.index() == 1) {
        cancelled = true;
        break;
      }
      auto& line = std::get<0>(next);
      if (!line || !is_valid_utf8(*line)) break;
      PageJson value = json_nesting_within(*line, kMaxJsonDepth) ? PageJson::parse(*line, nullptr, false)
                                                              : PageJson(PageJson::value_t::discarded);
      if (value.is_discarded()) {
        log_debug_queued("Browser", fmt::format("non-JSON stdout: {}", *line));
        continue;
      }
      if (value.is_object()) {
        auto ev = value.find("event");
        if (ev != value.end() && ev->is_string() && *ev == "browser_complete") {
          completion_seen = true;
          auto ok = value.find("ok");
          auto state_it = value.find("state");
          if (ok != value.end() && ok->is_boolean() && !ok->get<bool>() && state_it != value.end() &&
              state_it->is_string() && *state_it == "failed")
            log_warn("Browser", fmt::format("install failed: error={} reason={} detail={}", text_or_dash(value, "error"),
                                            text_or_dash(value, "reason"), text_or_dash(value, "detail")));
        }
      }
      host.events("browser-event", value);
    }
  }

  std::shared_ptr<Child> mine;
  {
    auto slot = co_await st.fetch_slot.lock();
    if (slot->child && slot->child->pid() == our_pid) {
      mine = std::move(slot->child);
      slot->reset();
    }
  }
  std::optional<int> exit_code;
  if (mine) {
    auto status = co_await with_deadline(mine->wait(), host.end_wait);
    if (status && status->signal == 0) exit_code = status->code;
  }
  // Only this fetch's own claim is given back: an abort already cleared it, and a newer fetch holds
  // a claim of its own.
  st.fetch_running.release(id);

  std::vector<std::string> stderr_tail;
  if (co_await with_deadline(Latch::wait(tail_done), host.end_wait)) stderr_tail = *tail;

  if (exit_code == 2) co_return std::string(kHelperTooOld);
  if (!completion_seen) {
    if (cancelled)
      log_info("Browser", "fetch cancelled before its completion event (capture start, quit, or user cancel)");
    if (!stderr_tail.empty()) {
      std::string joined;
      for (size_t i = 0; i < stderr_tail.size(); ++i) joined += (i ? " | " : "") + stderr_tail[i];
      log_warn("Browser", fmt::format("fetch ended with no completion event; stderr tail: {}", joined));
    }
    host.events("browser-event", interrupted_completion());
  }
  co_return std::nullopt;
}

}  // namespace airgauge
