#pragma once
// The program's one HTTP client, on libcurl: the uploads, the beacon, the captive-portal probe, the
// network label, the version manifest and the updater's manifest and package. Each caller names its
// settings in its request. Calls block; tasks run them on the blocking pool.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace airgauge {

enum class HttpProxy {
  None,    // every proxy setting of the environment is ignored: the request goes direct
  System,  // the environment's proxies (https_proxy, http_proxy, all_proxy, no_proxy)
};

enum class HttpRoots {
  BuiltIn,           // only the public roots the program carries
  BuiltInAndSystem,  // those and the operating system's store, locally added roots included
};

enum class HttpBody {
  None,       // the transfer ends at the final status: a slow or endless body cannot hold it
  OnSuccess,  // read after a status from 200 to 299; any other status ends the transfer there
  Always,     // read whatever the status
};

// Takes each chunk of a body that is read; false ends the transfer.
using HttpSink = std::function<bool(std::string_view chunk)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with a Content-Length when the method is not GET
  std::string user_agent;            // empty: no User-Agent header
  HttpProxy proxy = HttpProxy::None;
  HttpRoots roots = HttpRoots::BuiltIn;
  bool https_only = false;  // plain http is refused, also as a redirect's target
  std::chrono::milliseconds total_limit{20000};  // over connection, redirects, response and body
  // Gives up when fewer than low_speed_bytes arrive in low_speed_time (0: never).
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  HttpBody body_wanted = HttpBody::None;
  // A body read may hold at most this many bytes, collected into the response or handed to the sink;
  // an announced length above it is refused before the body is read.
  size_t body_limit = std::numeric_limits<size_t>::max();
  HttpSink sink;  // when set, the body read goes here instead of into the response
};

// The final answer, after the redirects the client followed.
struct HttpResponse {
  long status = 0;
  std::string body;
};

enum class HttpFailure {
  Build,      // the client could not be made
  Transport,  // before the final response head: URL, proxy, connection, TLS, time limit
  TooLarge,   // announced or received body above body_limit
  BodyRead,   // after the final head, while the body was read (or the sink refused it)
};
struct HttpError {
  HttpFailure kind;
  std::string text;  // the client's own description
};

using HttpResult = std::variant<HttpResponse, HttpError>;

HttpResult http_send_blocking(const HttpRequest& request);

// "404 Not Found"; a code without a standard phrase gives "<code> <unknown status code>".
std::string http_status_text(long code);

// True for https URLs and for http URLs whose host is a loopback address (local test servers).
bool url_is_https_or_loopback(std::string_view url);

// Test builds and unit tests: a PEM file whose authority every request trusts besides the roots it
// names ("" for none), and a PEM file that stands in for the operating system's store ("" for the real
// one). Read at each request.
void set_test_ca_file(std::string path);
void set_test_system_store_file(std::string path);

}  // namespace airgauge
