// The connectivity check against a routing table, a ping and a captive-portal server of the test's own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "capture_support.h"
#include "diagnostics/connectivity.h"

namespace airgauge::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Gateway 192.0.2.1 as the kernel prints it (host-order number of the network-order bytes).
TEST(RouteTable, DefaultGateway) {
  struct Case {
    const char* what;
    std::string table;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a default route", std::string(kHeader) + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "192.0.2.1"},
      {"lowest metric wins",
       std::string(kHeader) + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t0A00000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.0.10"},
      {"equal metrics: the first",
       std::string(kHeader) + "a\t00000000\t0101A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n" +
           "b\t00000000\t0A00000A\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"on-link default route, then one with a gateway",
       std::string(kHeader) + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t010200C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "192.0.2.1"},
      {"not a default route", std::string(kHeader) + "eth0\t000200C0\t010200C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       std::nullopt},
      {"route that is down", std::string(kHeader) + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
       std::nullopt},
      {"CRLF line ends", std::string("Iface\tDestination\r\neth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\r\n"),
       "192.0.2.1"},
      {"too few columns", std::string(kHeader) + "eth0\t00000000\t010200C0\t0003\n", std::nullopt},
      {"only the header", std::string(kHeader), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_route_gateway(c.table), c.expected) << c.what;
}

// A tiny HTTP server on loopback: a response for each request path, or none (the request is held
// unanswered) when the function gives an empty text.
class ProbeServer {
 public:
  using Responder = std::function<std::string(const std::string& path)>;
  explicit ProbeServer(std::string response) : ProbeServer([response](const std::string&) { return response; }) {}
  explicit ProbeServer(Responder respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++requests_;
        char buf[4096];
        ssize_t n = ::read(c, buf, sizeof buf);
        std::string request(buf, n > 0 ? static_cast<size_t>(n) : 0);
        auto sp1 = request.find(' ');
        auto sp2 = request.find(' ', sp1 + 1);
        std::string r = respond_(sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1));
        if (r.empty()) {
          held_.push_back(c);  // never answers
          continue;
        }
        (void)!::write(c, r.data(), r.size());
        ::close(c);
      }
    });
  }
  ~ProbeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string url(const std::string& path = "/hotspot-detect.html") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }

 private:
  Responder respond_;
  int fd_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::vector<int> held_;
  std::thread thread_;
};

std::string http(const std::string& status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

class Connectivity : public ::testing::Test {
 protected:
  TempDir dir;
  // A ping of the test's own: records its arguments, answers for the addresses listed in `answers`.
  fs::path ping = dir.path() / "ping";
  fs::path calls = dir.path() / "calls";
  void SetUp() override {
    spit(ping, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() + "'\nfor last; do :; done\ngrep -qx \"$last\" '" +
                   (dir.path() / "answers").string() + "'\n");
    ::chmod(ping.c_str(), 0755);
    spit(dir.path() / "answers", "");
    spit(dir.path() / "route", std::string(kHeader) + "eth0\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  }
  void answers(const std::string& lines) { spit(dir.path() / "answers", lines); }
  ConnectivityOptions options(const std::string& probe_url) {
    ConnectivityOptions o;
    o.route_table = dir.path() / "route";
    o.ping_program = ping.string();
    o.resolvers = {"127.0.0.2", "127.0.0.3"};
    o.probe_url = probe_url;
    o.probe_limit = 1s;
    return o;
  }
  std::string pinged() { return fs::exists(calls) ? slurp(calls) : ""; }
};

TEST_F(Connectivity, AllWell) {
  ProbeServer server(http("200 OK", "<HTML><BODY>Success</BODY></HTML>"));
  answers("127.0.0.1\n127.0.0.2\n");
  auto r = run(check_connectivity(options(server.url())));
  EXPECT_EQ(connectivity_json_text(r),
            R"({"gateway":"127.0.0.1","gateway_reachable":true,"internet_reachable":true,"captive_portal":false})");
  EXPECT_EQ(pinged(), "-n -c 1 -W 5 -- 127.0.0.1\n-n -c 1 -W 5 -- 127.0.0.2\n");
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(Connectivity, SecondResolverAndPortalVerdicts) {
  answers("127.0.0.3\n");
  struct Case {
    const char* what;
    std::string response;
    bool portal;
  };
  const Case cases[] = {
      {"404 whose body has the marker", http("404 Not Found", "Success"), false},
      {"a login page", http("200 OK", "<html>Please log in</html>"), true},
      {"no answer within the limit", "", true},
      {"an endless page is cut off, not held in memory", http("200 OK", "Success" + std::string(3 << 20, 'x')), true},
  };
  for (const auto& c : cases) {
    fs::remove(calls);
    ProbeServer server(c.response);
    auto r = run(check_connectivity(options(server.url())));
    EXPECT_EQ(r.gateway, "127.0.0.1");
    EXPECT_FALSE(r.gateway_reachable);
    EXPECT_TRUE(r.internet_reachable) << "the second resolver answered";
    EXPECT_EQ(r.captive_portal, c.portal) << c.what;
    EXPECT_EQ(pinged(), "-n -c 1 -W 5 -- 127.0.0.1\n-n -c 1 -W 5 -- 127.0.0.2\n-n -c 1 -W 5 -- 127.0.0.3\n");
  }
}

TEST_F(Connectivity, RedirectsAreFollowedAndTheirTargetJudged) {
  answers("127.0.0.2\n");
  for (const auto& [target_body, portal] : {std::pair{"<html>Log in</html>", true}, std::pair{"Success", false}}) {
    const std::string body = target_body;
    ProbeServer server([body](const std::string& path) {
      if (path == "/hotspot-detect.html") return http("302 Found", "", "Location: /landing\r\n");
      return http("200 OK", body);
    });
    EXPECT_EQ(run(check_connectivity(options(server.url()))).captive_portal, portal) << body;
    EXPECT_EQ(server.requests(), 2);
  }
}

TEST_F(Connectivity, NoInternetMeansNoProbe) {
  ProbeServer server(http("200 OK", "Success"));
  fs::remove(dir.path() / "route");
  auto r = run(check_connectivity(options(server.url())));
  EXPECT_EQ(connectivity_json_text(r),
            R"({"gateway":null,"gateway_reachable":false,"internet_reachable":false,"captive_portal":false})");
  EXPECT_EQ(pinged(), "-n -c 1 -W 5 -- 127.0.0.2\n-n -c 1 -W 5 -- 127.0.0.3\n") << "resolvers pinged without a gateway";
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Connectivity, OnlyAddressesArePinged) {
  answers("-f\n");
  EXPECT_FALSE(run_ping_blocking(ping.string(), "-f", 1));
  EXPECT_FALSE(run_ping_blocking(ping.string(), "127.0.0.1; true", 1));
  EXPECT_FALSE(run_ping_blocking(ping.string(), "", 1));
  EXPECT_EQ(pinged(), "");
  EXPECT_FALSE(run_ping_blocking((dir.path() / "no-such-ping").string(), "127.0.0.1", 1));
}

// The system's own ping against loopback.
TEST_F(Connectivity, RealPingOnLoopback) {
  if (!run_ping_blocking("ping", "127.0.0.1", 2)) GTEST_SKIP() << "ping cannot run here";
  ProbeServer server(http("200 OK", "Success"));
  auto o = options(server.url());
  o.ping_program = "ping";
  o.resolvers = {"127.0.0.1"};
  auto r = run(check_connectivity(o));
  EXPECT_TRUE(r.gateway_reachable);
  EXPECT_TRUE(r.internet_reachable);
  EXPECT_FALSE(r.captive_portal);
}

TEST(ConnectivityDefaults, ComeFromTheBuild) {
  auto o = default_connectivity_options();
  EXPECT_EQ(o.route_table, "/proc/net/route");
  EXPECT_FALSE(o.resolvers.empty());
  EXPECT_EQ(o.probe_url, build::kCaptiveProbeUrl);
}

}  // namespace
}  // namespace airgauge::testing
