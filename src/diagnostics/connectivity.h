#pragma once
// The connectivity check: the default gateway, whether it and the internet answer a ping, and whether a
// captive portal sits in the way.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.h"

namespace airgauge {

struct ConnectivityResult {
  std::optional<std::string> gateway;
  bool gateway_reachable = false;
  bool internet_reachable = false;
  bool captive_portal = false;
};

// The JSON form: "gateway" (or null), "gateway_reachable", "internet_reachable", "captive_portal".
std::string connectivity_json_text(const ConnectivityResult& result);
nlohmann::ordered_json connectivity_json(const ConnectivityResult& result);

// What the check looks at; the defaults are the kernel's routing table, the system's ping and the
// build's public resolvers and captive-portal probe. Tests point them at files, programs and servers of
// their own.
struct ConnectivityOptions {
  std::filesystem::path route_table = "/proc/net/route";
  std::string ping_program = "ping";
  int ping_wait_seconds = 5;
  std::vector<std::string> resolvers;  // tried in order until one answers
  std::string probe_url;               // its normal answer contains "Success"
  std::chrono::milliseconds probe_limit{5000};
};
ConnectivityOptions default_connectivity_options();
// For the test host only: what default_connectivity_options() gives from now on (a routing table,
// ping, resolvers and probe of the test's own, so that a stop in an end-to-end test stays on loopback).
void override_default_connectivity_options(ConnectivityOptions options);

// Runs the four steps one after another; never fails (every failure folds into the result).
Task<ConnectivityResult> check_connectivity(ConnectivityOptions options = default_connectivity_options());

// The default gateway of a /proc/net/route table: the up gateway route to 0.0.0.0/0 with the lowest
// metric (the first of equals).
std::optional<std::string> parse_route_gateway(std::string_view route_table);
std::optional<std::string> run_route_print_blocking(const std::filesystem::path& route_table);

// One echo request with a wait limit; false without running anything when the target is not an IP
// address literal.
bool run_ping_blocking(const std::string& ping_program, const std::string& target, int wait_seconds);
Task<bool> ping_host_step(const ConnectivityOptions& options, std::string target);

// True unless the probe page could be fetched and its body contains "Success".
bool probe_captive_portal(const std::string& url, std::chrono::milliseconds limit);

}  // namespace airgauge

namespace airgauge {
void register_connectivity_commands();
}  // namespace airgauge
