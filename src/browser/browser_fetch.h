#pragma once
// browser_ensure: the helper's fetch run in job slot 1, its JSON lines relayed as "browser-event"
// while it runs, each read raced against the cancel wake-up.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/browser_state.h"
#include "browser/link_args.h"
#include "browser/helper_runtime.h"
#include "platform/metered.h"

namespace airgauge {

struct FetchHost {
  EmitEvent events;
  std::function<MeteredState()> metered = is_metered_connection;
  // How long the end waits for the helper's exit, and for its standard-error reader.
  std::chrono::milliseconds end_wait{5000};
};

// The completion the page gets when the helper ended without its own.
nlohmann::ordered_json interrupted_completion();

// The command's body: none for a null result, else the error text.
Task<std::optional<std::string>> run_browser_fetch(std::shared_ptr<BrowserState> state, std::optional<LinkArgs> link,
                                                   bool manual, FetchHost host);

}  // namespace airgauge
