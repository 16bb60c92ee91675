// The host's HTTP client against servers, a tunnelling proxy and certificates of the test's own, all on
// loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "platform/http.h"
#include "upload_support.h"

namespace airgauge::testing {
namespace {

// A self-signed certificate for 127.0.0.1 (its own authority) and its key.
struct Certificate {
  Certificate() {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key().string() + "' -out '" + cert().string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::filesystem::path cert() const { return dir.path() / "cert.pem"; }
  std::filesystem::path key() const { return dir.path() / "key.pem"; }
  std::vector<std::string> tls() const { return {cert().string(), key().string()}; }
  TempDir dir;
};

// The trust settings of test builds, put back whatever the test does.
class TrustSettings {
 public:
  TrustSettings(const std::string& test_ca, const std::string& system_store) {
    set_test_ca_file(test_ca);
    set_test_system_store_file(system_store);
  }
  ~TrustSettings() {
    set_test_ca_file("");
    set_test_system_store_file("");
  }
};

HttpRequest get(const std::string& url, HttpBody body) {
  HttpRequest r;
  r.url = url;
  r.body_wanted = body;
  // Every case here answers at once when the client is right; the bound only ends a wrong one.
  r.total_limit = std::chrono::seconds(20);
  return r;
}

json answer(const std::string& prefix, int status, json headers = json::object(), const std::string& body = "") {
  return json{{"method", "GET"}, {"prefix", prefix}, {"statuses", {status}}, {"headers", headers}, {"body", body}};
}

// What the client made of an answer: "<status> <body>", or the failure and its text.
std::string outcome(const HttpResult& result) {
  if (const auto* r = std::get_if<HttpResponse>(&result)) return std::to_string(r->status) + " " + r->body;
  const auto& e = std::get<HttpError>(result);
  const char* kinds[] = {"build: ", "transport: ", "too large: ", "body: "};
  return kinds[static_cast<int>(e.kind)] + e.text;
}

TEST(HttpClient, JudgesTheFinalAnswerAndReadsOnlyTheBodiesAsked) {
  // "stalled": a body announced and never sent.
  RecordingServer server(plan({
      answer("/moved", 302, {{"Location", "/landing"}}, "moved away"),
      answer("/landing", 200, json::object(), "landed"),
      answer("/gone-after-move", 301, {{"Location", "/missing"}}),
      answer("/missing", 404, json::object(), "Success"),
      answer("/stalled-ok", 200, {{"Content-Length", "100"}}, "ok"),
      answer("/stalled-error", 503, {{"Content-Length", "100"}}, "no"),
      answer("/big", 200, {{"Content-Length", "70000"}}, "x"),
  }));
  const struct {
    const char* path;
    HttpBody body;
    const char* expected;
  } cases[] = {
      {"/moved", HttpBody::OnSuccess, "200 landed"},
      {"/moved", HttpBody::None, "200 "},
      {"/gone-after-move", HttpBody::None, "404 "},
      {"/missing", HttpBody::OnSuccess, "404 "},
      {"/missing", HttpBody::Always, "404 Success"},
      {"/stalled-ok", HttpBody::None, "200 "},
      {"/stalled-error", HttpBody::OnSuccess, "503 "},
      {"/big", HttpBody::OnSuccess, "too large: body too large"},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(server.url(c.path), c.body);
    r.body_limit = 65536;
    EXPECT_EQ(outcome(http_send_blocking(r)), c.expected) << c.path << " " << static_cast<int>(c.body);
  }
  // A PUT the server accepted before its answer's body came counts as accepted.
  HttpRequest put = get(server.url("/stalled-ok"), HttpBody::None);
  put.method = "PUT";
  put.body = "payload";
  server.set_plan(plan({json{{"method", "PUT"}, {"prefix", "/"}, {"statuses", {201}}, {"headers", {{"Content-Length", "9"}}}}}));
  EXPECT_EQ(outcome(http_send_blocking(put)), "201 ");
}

TEST(HttpClient, GoesThroughTheSystemProxyOnlyWhenAsked) {
  Certificate certificate;
  TrustSettings trust(certificate.cert().string(), "");
  RecordingServer server(plan({answer("/whoami", 200, json::object(), "through")}), certificate.tls());
  TempDir dir;
  const std::string connects = (dir.path() / "connects.txt").string();
  LoopbackFixture tunnel("connect_proxy.py", {connects, "200"});
  LoopbackFixture refusing("connect_proxy.py", {connects, "407"});
  ScopedEnv no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
  const auto proxy = [](const LoopbackFixture& p) { return "http://127.0.0.1:" + std::to_string(p.port()); };
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  const struct {
    std::string proxy_url;
    HttpProxy proxy;
    std::string expected;
    size_t connects;
  } cases[] = {
      {proxy(tunnel), HttpProxy::System, "200 through", 1},
      {proxy(refusing), HttpProxy::System,
       "transport: the proxy refused the tunnel: HTTP 407 Proxy Authentication Required", 2},
      {"http://127.0.0.1:9", HttpProxy::None, "200 through", 2},
  };
  for (const auto& c : cases) {
    ScopedEnv https_proxy("https_proxy", c.proxy_url);
    HttpRequest r = get(server.url("/whoami"), HttpBody::OnSuccess);
    r.proxy = c.proxy;
    EXPECT_EQ(outcome(http_send_blocking(r)), c.expected) << c.proxy_url;
    std::string expected_connects;
    for (size_t i = 0; i < c.connects; ++i) expected_connects += target + "\n";
    EXPECT_EQ(slurp(connects), expected_connects) << c.proxy_url;
  }
}

TEST(HttpClient, TrustsTheRootsEachRequestNames) {
  Certificate server_cert, other;
  RecordingServer server(plan({answer("/", 200, json::object(), "trusted")}), server_cert.tls());
  const std::string mine = server_cert.cert().string(), theirs = other.cert().string();
  const struct {
    std::string test_ca, system_store;
    HttpRoots roots;
    bool trusted;
  } cases[] = {
      // The machine's own store never vouches for a certificate made here.
      {"", "", HttpRoots::BuiltInAndSystem, false},
      {"", "", HttpRoots::BuiltIn, false},
      // A root only in the system's store: the label's kind of request only.
      {"", mine, HttpRoots::BuiltInAndSystem, true},
      {"", mine, HttpRoots::BuiltIn, false},
      {theirs, mine, HttpRoots::BuiltIn, false},
      // The test authority joins every request, the machine's own store included.
      {mine, "", HttpRoots::BuiltIn, true},
      {mine, "", HttpRoots::BuiltInAndSystem, true},
  };
  for (const auto& c : cases) {
    TrustSettings trust(c.test_ca, c.system_store);
    HttpRequest r = get(server.url("/"), HttpBody::OnSuccess);
    r.roots = c.roots;
    const std::string got = outcome(http_send_blocking(r));
    if (c.trusted) {
      EXPECT_EQ(got, "200 trusted") << c.test_ca << " | " << c.system_store << " | " << static_cast<int>(c.roots);
    } else {
      EXPECT_TRUE(got.starts_with("transport: ") && got.find("certificate") != std::string::npos)
          << got << " | " << c.test_ca << " | " << c.system_store << " | " << static_cast<int>(c.roots);
    }
  }
  EXPECT_EQ(server.records().size(), 3u);
}

// libcurl reads a certificate folder of its own (Debian's /etc/ssl/certs) unless a request turns it
// off; a root added there must vouch for the system-store requests only. The test lays a folder of
// its own over that one in a mount namespace that only its requesting thread enters.
TEST(HttpClient, OnlyTheSystemStoreRequestsReadTheDefaultCertificateFolder) {
  const char* folder = curl_version_info(CURLVERSION_NOW)->capath;
  if (!folder) GTEST_SKIP() << "this libcurl has no default certificate folder";
  Certificate local_root;
  RecordingServer server(plan({answer("/", 200, json::object(), "trusted")}), local_root.tls());
  TempDir standin;
  const std::string hashed = standin.path().string() + "/$(openssl x509 -hash -noout -in '" +
                             local_root.cert().string() + "').0";
  ASSERT_EQ(std::system(("cp '" + local_root.cert().string() + "' \"" + hashed + "\"").c_str()), 0);
  TrustSettings trust("", "");
  std::string setup;
  std::map<HttpRoots, std::string> got;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      setup = errno == EPERM ? "skip" : std::strerror(errno);
      return;
    }
    // Private first: a mount made here must never show in the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(standin.path().c_str(), folder, nullptr, MS_BIND, nullptr) != 0) {
      setup = std::strerror(errno);
      return;
    }
    for (HttpRoots roots : {HttpRoots::BuiltIn, HttpRoots::BuiltInAndSystem}) {
      HttpRequest r = get(server.url("/"), HttpBody::OnSuccess);
      r.roots = roots;
      got[roots] = outcome(http_send_blocking(r));
    }
  });
  inside.join();
  if (setup == "skip") GTEST_SKIP() << "no mount namespace can be made here";
  ASSERT_EQ(setup, "");
  EXPECT_EQ(got[HttpRoots::BuiltInAndSystem], "200 trusted");
  EXPECT_TRUE(got[HttpRoots::BuiltIn].starts_with("transport: ") &&
              got[HttpRoots::BuiltIn].find("certificate") != std::string::npos)
      << got[HttpRoots::BuiltIn];
  EXPECT_EQ(server.records().size(), 1u);
}

TEST(HttpClient, HttpsOnlyRefusesPlainHttpAlsoAfterARedirect) {
  Certificate certificate;
  TrustSettings trust(certificate.cert().string(), "");
  RecordingServer plain(plan({answer("/", 200, json::object(), "plain")}));
  RecordingServer secure(plan({answer("/down", 302, {{"Location", plain.url("/")}}), answer("/", 200, json::object(), "secure")}),
                         certificate.tls());
  for (const auto& url : {plain.url("/"), secure.url("/down")}) {
    HttpRequest r = get(url, HttpBody::OnSuccess);
    r.https_only = true;
    EXPECT_TRUE(outcome(http_send_blocking(r)).starts_with("transport: ")) << url;
  }
  EXPECT_TRUE(plain.records().empty());
  HttpRequest r = get(secure.url("/down"), HttpBody::OnSuccess);
  EXPECT_EQ(outcome(http_send_blocking(r)), "200 plain");
}

}  // namespace
}  // namespace airgauge::testing
