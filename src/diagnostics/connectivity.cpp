#include "diagnostics/connectivity.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "build_config.h"
#include "platform/async_sync.h"
#include "platform/http.h"
#include "platform/process.h"
#include "base/text.h"
#include "base/files.h"

namespace airgauge {
namespace {

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim_ws(text.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool is_ip_literal(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A portal page is small; a body past this cap aborts the transfer, which counts as a portal.
constexpr size_t kMaxProbeBody = 1 << 20;

}  // namespace

nlohmann::ordered_json connectivity_json(const ConnectivityResult& r) {
  return {{"gateway", r.gateway ? nlohmann::ordered_json(*r.gateway) : nlohmann::ordered_json(nullptr)},
          {"gateway_reachable", r.gateway_reachable},
          {"internet_reachable", r.internet_reachable},
          {"captive_portal", r.captive_portal}};
}

std::string connectivity_json_text(const ConnectivityResult& r) { return connectivity_json(r).dump(); }

namespace {
std::mutex g_override_mutex;
std::optional<ConnectivityOptions> g_override;
}  // namespace

void override_default_connectivity_options(ConnectivityOptions options) {
  std::lock_guard l(g_override_mutex);
  g_override = std::move(options);
}

ConnectivityOptions default_connectivity_options() {
  {
    std::lock_guard l(g_override_mutex);
    if (g_override) return *g_override;
  }
  ConnectivityOptions o;
  o.resolvers = split_list(build::kPublicResolvers);
  o.probe_url = build::kCaptiveProbeUrl;
  return o;
}

std::optional<std::string> parse_route_gateway(std::string_view table) {
  std::optional<std::string> best;
  long best_metric = 0;
  bool header = true;
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (header) {
      header = false;
      if (line.starts_with("Iface")) continue;
    }
    std::vector<std::string_view> tok;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) tok.push_back(line.substr(start, i - start));
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (tok.size() < 8 || tok[1] != "00000000" || tok[7] != "00000000") continue;
    auto hex = [](std::string_view t, unsigned long& v) {
      if (t.empty() || t.size() > 8) return false;
      v = 0;
      for (char c : t) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
                                                             : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned long>(d);
      }
      return true;
    };
    unsigned long gw = 0, flags = 0;
    if (!hex(tok[2], gw) || !hex(tok[3], flags)) continue;
    constexpr unsigned long kUp = 0x1, kGateway = 0x2;
    if (!(flags & kUp) || !(flags & kGateway) || gw == 0) continue;
    char* end = nullptr;
    const std::string metric_text(tok[6]);
    long metric = std::strtol(metric_text.c_str(), &end, 10);
    if (!end || *end != '\0') continue;
    // The kernel prints the address as a host-order number of its network-order bytes.
    uint32_t raw = static_cast<uint32_t>(gw);
    in_addr addr;
    std::memcpy(&addr.s_addr, &raw, sizeof raw);
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &addr, text, sizeof text)) continue;
    if (!best || metric < best_metric) {
      best = text;
      best_metric = metric;
    }
  }
  return best;
}

std::optional<std::string> run_route_print_blocking(const std::filesystem::path& route_table) {
  FileText file = read_file_text(route_table);
  if (file.missing || file.error) return std::nullopt;
  return parse_route_gateway(utf8_lossy(file.text));
}

bool run_ping_blocking(const std::string& ping_program, const std::string& target, int wait_seconds) {
  if (!is_ip_literal(target)) return false;
  SpawnOptions o;
  o.program = ping_program;
  o.args = {"-n", "-c", "1", "-W", std::to_string(wait_seconds), "--", target};
  auto status = run_blocking(o);
  return status && status->success();
}

Task<bool> ping_host_step(const ConnectivityOptions& options, std::string target) {
  try {
    auto ping = [program = options.ping_program, wait = options.ping_wait_seconds, target = std::move(target)] {
      return run_ping_blocking(program, target, wait);
    };
    co_return co_await on_blocking_pool(std::move(ping));
  } catch (...) {
    co_return false;
  }
}

bool probe_captive_portal(const std::string& url, std::chrono::milliseconds limit) {
  HttpRequest request;
  request.url = url;
  request.proxy = HttpProxy::None;
  request.roots = HttpRoots::BuiltIn;
  request.total_limit = limit;
  // The status is not judged: a portal may answer 200 with its login page, a normal network 404.
  request.body_wanted = HttpBody::Always;
  request.body_limit = kMaxProbeBody;
  HttpResult result = http_send_blocking(request);
  const auto* response = std::get_if<HttpResponse>(&result);
  return !response || utf8_lossy(response->body).find("Success") == std::string::npos;
}

Task<ConnectivityResult> check_connectivity(ConnectivityOptions options) {
  ConnectivityResult r;
  try {
    auto route = [table = options.route_table] { return run_route_print_blocking(table); };
    r.gateway = co_await on_blocking_pool(std::move(route));
  } catch (...) {
    r.gateway.reset();
  }
  if (r.gateway) {
    const bool answered = co_await ping_host_step(options, *r.gateway);
    r.gateway_reachable = answered;
  }
  for (const auto& resolver : options.resolvers) {
    const bool answered = co_await ping_host_step(options, resolver);
    if (answered) {
      r.internet_reachable = true;
      break;
    }
  }
  if (r.internet_reachable) {
    try {
      auto probe = [url = options.probe_url, limit = options.probe_limit] { return probe_captive_portal(url, limit); };
      r.captive_portal = co_await on_blocking_pool(std::move(probe));
    } catch (...) {
      r.captive_portal = true;
    }
  }
  co_return r;
}

}  // namespace airgauge

#include "platform/commands.h"

namespace airgauge {

void register_connectivity_commands() {
  register_task("run_connectivity_check", [](Shell&, Args) -> Task<Outcome> {
    co_return Outcome::ok(connectivity_json(co_await check_connectivity()));
  });
}

}  // namespace airgauge
