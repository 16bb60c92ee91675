#include "browser/browser_helper.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <fmt/format.h>

#include "browser/helper_runtime.h"
#include "platform/async_sync.h"
#include "base/log.h"
#include "base/text.h"

namespace airgauge {


std::variant<SpawnOptions, std::string> browser_helper_command(const std::vector<std::string>& extra_args) {
  auto runtime = resolve_helper_runtime();
  if (auto* e = std::get_if<std::string>(&runtime)) return *e;
  const HelperRuntime& rt = std::get<HelperRuntime>(runtime);
  SpawnOptions o;
  o.program = rt.python;
  o.args = {"-m", "airgauge.manage", "browser", "--json"};
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  o.env = rt.env;
  o.env.emplace_back("AG_BROWSER_EXTERNAL_FETCHER", "bootstrap");
  o.env_remove = rt.env_remove;
  o.env_remove.emplace_back("AG_INSTALL_CHANNEL");
  o.in = Stdio::Null;
  o.out = o.err = Stdio::Pipe;
  return o;
}

std::string format_helper_number(double value) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::vector<std::string> link_args_to_flags(const std::optional<LinkArgs>& link, bool manual, MeteredState metered) {
  std::vector<std::string> f;
  if (link) {
    if (link->dl_mbps) f.insert(f.end(), {"--dl-mbps", format_helper_number(*link->dl_mbps)});
    if (link->rtt_ms) f.insert(f.end(), {"--rtt-ms", format_helper_number(*link->rtt_ms)});
    if (link->rtt_source && !link->rtt_source->empty()) f.insert(f.end(), {"--rtt-source", *link->rtt_source});
    if (link->icmp_proxied.value_or(false)) f.emplace_back("--icmp-proxied");
  }
  f.emplace_back("--metered");
  f.emplace_back(metered == MeteredState::Metered ? "yes" : metered == MeteredState::NotMetered ? "no" : "unknown");
  if (manual) f.emplace_back("--now");
  return f;
}

std::string debug_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : args[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

Task<CollectedRun> collect_run(std::shared_ptr<Child> child, UniqueFd out, UniqueFd err) {
  using namespace asio::experimental::awaitable_operators;
  PipeLineReader o(std::move(out)), e(std::move(err));
  auto [out_text, err_text] = co_await (o.read_to_end() && e.read_to_end());
  CollectedRun c;
  c.out = std::move(out_text);
  c.err = std::move(err_text);
  c.status = co_await child->wait();
  co_return c;
}

Task<std::variant<PageJson, std::string>> run_browser_helper_once(std::vector<std::string> extra_args,
                                                              std::chrono::milliseconds limit) {
  auto command = browser_helper_command(extra_args);
  if (auto* e = std::get_if<std::string>(&command)) co_return *e;
  auto spawned = spawn(std::get<SpawnOptions>(command));
  if (auto* e = std::get_if<std::string>(&spawned)) co_return fmt::format("Could not run the bundled helper: {}", *e);
  auto child = std::get<std::shared_ptr<Child>>(spawned);
  auto collected = co_await with_deadline(collect_run(child, child->take_stdout(), child->take_stderr()), limit);
  if (!collected) {
    // Given up: the run ends with its group, which also ends the abandoned reads, and is reaped.
    (void)co_await child->end();
    log_warn("Browser", fmt::format("broker timed out after 45s for {} — child killed on drop", debug_args(extra_args)));
    co_return std::string("The bundled helper timed out.");
  }
  if (collected->status.signal == 0 && collected->status.code == 2) co_return std::string(kHelperTooOld);
  const std::string out = utf8_lossy(collected->out);
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line(out.data() + pos, (nl == std::string::npos ? out.size() : nl) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_ws(line).empty() && json_nesting_within(line, kMaxJsonDepth)) {
      PageJson value = PageJson::parse(line, nullptr, false);
      if (!value.is_discarded()) co_return value;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  log_warn("Browser", fmt::format("broker emitted no JSON for {}; stderr: {}", debug_args(extra_args),
                                  utf8_lossy(collected->err)));
  co_return std::string("The bundled helper returned no result.");
}

Task<std::variant<PageJson, std::string>> browser_status() {
  std::vector<std::string> args = {"status"};
  co_return co_await run_browser_helper_once(std::move(args));
}

Task<std::variant<PageJson, std::string>> browser_set_pref(std::string pref) {
  if (pref != "automatic" && pref != "never") co_return fmt::format("unknown preference: {}", pref);
  std::vector<std::string> args = {"set-pref", pref};
  co_return co_await run_browser_helper_once(std::move(args));
}

}  // namespace airgauge
