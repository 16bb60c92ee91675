#pragma once
// One HTTP request at a time through libcurl: the uploads, the beacon and the network label. Calls
// block; tasks run them on the blocking pool.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace airgauge {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with a Content-Length when the method is not GET
  std::chrono::milliseconds timeout{20000};  // total over connection, response and body
  bool use_proxy = false;            // false: every proxy setting of the environment is ignored
  std::string user_agent;
  bool read_body = false;            // false: the response body is discarded unread
  size_t body_limit = 0;             // with read_body: more than this many bytes is refused
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

enum class HttpFailure {
  Build,      // the client could not be made
  Transport,  // before a response head: URL, connection, TLS, time limit
  TooLarge,   // announced or received body above body_limit
  BodyRead,   // after the head, while the body was read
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

}  // namespace airgauge
