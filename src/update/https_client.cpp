#include "update/https_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace airgauge {
namespace {

std::mutex g_ca_mutex;
std::string g_test_ca;

struct Transfer {
  const BodySink* sink = nullptr;
  std::string body;
  CURL* curl = nullptr;
  bool sink_refused = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->sink && *t->sink) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Only a successful answer's body is the payload; an error page is dropped unread.
    if (status < 200 || status > 299) return n;
    if (!(*t->sink)(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
    return n;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

std::string test_ca_file() {
  std::lock_guard lock(g_ca_mutex);
  return g_test_ca;
}

void set_test_ca_file(std::string path) {
  std::lock_guard lock(g_ca_mutex);
  g_test_ca = std::move(path);
}

HttpsResult https_get(const HttpsRequest& request, const BodySink& sink) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpsResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = HttpsError{HttpsError::Kind::Build, "could not create an HTTP client"};
    return result;
  }
  Transfer t;
  t.curl = curl;
  t.sink = sink ? &sink : nullptr;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Never through a proxy, whatever the environment says.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  if (request.low_speed_bytes > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  const std::string ca = request.ca_file.empty() ? test_ca_file() : request.ca_file;
  if (!ca.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (request.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent->c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    if (t.sink_refused) text = "the download could not be stored";
    // A failure after the status line arrived is a body failure; before it, a transport failure.
    const bool body_failure = status != 0 && rc != CURLE_COULDNT_CONNECT;
    result.error = HttpsError{body_failure ? HttpsError::Kind::Body : HttpsError::Kind::Transport, text};
    if (body_failure) result.response = HttpsResponse{status, {}};
    return result;
  }
  result.response = HttpsResponse{status, std::move(t.body)};
  return result;
}

std::string status_with_reason(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  return fmt::format("{} {}", status, reason ? reason : "<unknown status code>");
}

}  // namespace airgauge
