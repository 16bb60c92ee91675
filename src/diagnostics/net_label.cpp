#include "diagnostics/net_label.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "base/version.h"
#include "platform/async_sync.h"
#include "platform/http.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/commands.h"

namespace airgauge {
namespace {

using json = nlohmann::json;

std::mutex g_url_mutex;
std::optional<std::string> g_url_override;

bool is_ip_address(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

std::string net_label_url() {
  std::lock_guard l(g_url_mutex);
  return g_url_override.value_or(build::kNetLabelUrl);
}

void override_net_label_url(std::string url) {
  std::lock_guard l(g_url_mutex);
  g_url_override = std::move(url);
}

NetLabelResult parse_whoami(std::string_view body) {
  if (!json_nesting_within(body, kMaxJsonDepth)) return std::string("whoami: not JSON");
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::string("whoami: not JSON");
  std::string ip;
  if (doc.is_object()) {
    auto it = doc.find("ip");
    if (it != doc.end() && it->is_string()) ip = it->get<std::string>();
  }
  if (!is_ip_address(std::string(trim_ws(ip)))) return std::string("whoami: no valid ip");
  auto label = doc.find("net_label");
  if (label != doc.end() && label->is_string()) return std::optional<std::string>(label->get<std::string>());
  return std::optional<std::string>();
}

NetLabelResult fetch_net_label_blocking(const std::string& url) {
  auto failed = [](std::string text) -> NetLabelResult {
    log_info("NetLabel", fmt::format("setup read failed: {}", text));
    return text;
  };
  HttpRequest request;
  request.url = url;
  // Unlike the uploads: through the system's proxy, trusting the system's store as well.
  request.proxy = HttpProxy::System;
  request.roots = HttpRoots::BuiltInAndSystem;
  request.user_agent = fmt::format("velquor-windows/{}", kAppVersion);
  request.total_limit = std::chrono::seconds(20);
  request.body_wanted = HttpBody::OnSuccess;
  request.body_limit = kWhoamiBodyLimit;
  HttpResult result = http_send_blocking(request);
  if (auto* e = std::get_if<HttpError>(&result)) {
    switch (e->kind) {
      case HttpFailure::Build: return failed(fmt::format("build client: {}", e->text));
      case HttpFailure::Transport: return failed(fmt::format("whoami: {}", e->text));
      case HttpFailure::TooLarge: return failed("whoami: body too large");
      case HttpFailure::BodyRead: return failed(fmt::format("whoami body: {}", e->text));
    }
  }
  const HttpResponse& response = std::get<HttpResponse>(result);
  if (response.status < 200 || response.status > 299)
    return failed(fmt::format("whoami: HTTP {}", http_status_text(response.status)));
  NetLabelResult parsed = parse_whoami(response.body);
  if (auto* e = std::get_if<std::string>(&parsed)) return failed(*e);
  return parsed;
}

Task<NetLabelResult> fetch_net_label(std::string url) {
  auto fetch = [url] { return fetch_net_label_blocking(url); };
  co_return co_await on_blocking_pool(std::move(fetch));
}

void register_net_label_commands() {
  register_task("fetch_net_label", [](Shell&, Args) -> Task<Outcome> {
    NetLabelResult result = co_await fetch_net_label(net_label_url());
    if (auto* e = std::get_if<std::string>(&result)) co_return Outcome::err(*e);
    const auto& label = std::get<std::optional<std::string>>(result);
    co_return Outcome::ok(label ? json(*label) : json(nullptr));
  });
}

}  // namespace airgauge
