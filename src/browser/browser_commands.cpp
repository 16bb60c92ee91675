#include <fmt/format.h>

#include "browser/browser_fetch.h"
#include "browser/browser_helper.h"
#include "browser/browser_state.h"
#include "browser/chromium.h"
#include "shell/dispatcher.h"

namespace airgauge {

namespace {

Outcome from(std::variant<nlohmann::json, std::string> r) {
  if (auto* e = std::get_if<std::string>(&r)) return Outcome::err(*e);
  return Outcome::ok(std::get<nlohmann::json>(std::move(r)));
}

}  // namespace

void register_browser_commands() {
  register_task("browser_status", [](Shell&, Args) -> Task<Outcome> { co_return from(co_await browser_status()); });
  register_task("browser_set_pref", [](Shell&, Args args) -> Task<Outcome> {
    co_return from(co_await browser_set_pref(args.string("pref")));
  });
  register_task("browser_ensure", [](Shell& app, Args args) -> Task<Outcome> {
    FetchHost host;
    host.events = shell_event_sink(app);
    auto error = co_await run_browser_fetch(app.state<BrowserState>(), args.link_args("link"),
                                            args.opt_bool("manual").value_or(false), host);
    co_return error ? Outcome::err(*error) : Outcome::ok();
  });
  register_task("check_chromium", [](Shell&, Args) -> Task<Outcome> {
    auto r = co_await check_chromium();
    if (auto* e = std::get_if<std::string>(&r)) co_return Outcome::err(*e);
    co_return Outcome::ok(std::get<bool>(r));
  });
  register_task("install_chromium", [](Shell& app, Args) -> Task<Outcome> {
    auto error = co_await install_chromium(shell_event_sink(app));
    co_return error ? Outcome::err(*error) : Outcome::ok();
  });
}

}  // namespace airgauge
