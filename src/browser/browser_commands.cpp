#include <fmt/format.h>

#include "browser/browser_fetch.h"
#include "browser/browser_helper.h"
#include "browser/browser_state.h"
#include "browser/chromium.h"
#include "platform/commands.h"

namespace airgauge {

namespace {

EmitEvent window_emitter(Shell& app) {
  return [&app](const std::string& channel, const nlohmann::ordered_json& payload) {
    try {
      app.emit(channel, payload);
    } catch (...) {
      // An event that cannot be sent is dropped; the run goes on.
    }
  };
}

Outcome from(std::variant<nlohmann::ordered_json, std::string> r) {
  if (auto* e = std::get_if<std::string>(&r)) return Outcome::err(*e);
  return Outcome::ok(std::get<nlohmann::ordered_json>(std::move(r)));
}

}  // namespace

void register_browser_commands() {
  register_task("browser_status", [](Shell&, Args) -> Task<Outcome> { co_return from(co_await browser_status()); });
  register_task("browser_set_pref", [](Shell&, Args args) -> Task<Outcome> {
    co_return from(co_await browser_set_pref(args.string("pref")));
  });
  register_task("browser_ensure", [](Shell& app, Args args) -> Task<Outcome> {
    FetchHost host;
    host.events = window_emitter(app);
    auto error = co_await run_browser_fetch(app.state<BrowserState>(), link_args_arg(args, "link"),
                                            args.opt_bool("manual").value_or(false), host);
    co_return error ? Outcome::err(*error) : Outcome::ok();
  });
  register_task("check_chromium", [](Shell&, Args) -> Task<Outcome> {
    auto r = co_await check_chromium();
    if (auto* e = std::get_if<std::string>(&r)) co_return Outcome::err(*e);
    co_return Outcome::ok(std::get<bool>(r));
  });
  register_task("install_chromium", [](Shell& app, Args) -> Task<Outcome> {
    auto error = co_await install_chromium(window_emitter(app));
    co_return error ? Outcome::err(*error) : Outcome::ok();
  });
}

}  // namespace airgauge
