#include "platform/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <mutex>

#include "base/files.h"
#include "base/text.h"

namespace airgauge {

// Mozilla's public roots as PEM text, embedded at build time.
extern const unsigned char kBuiltInRoots[];
extern const std::size_t kBuiltInRootsSize;

namespace {

// libcurl's own bound since 8.3; older libraries follow without end, and a loop then runs until the
// time limit.
constexpr long kMaxRedirects = 30;
// A certificate store is a few hundred kilobytes; a file far larger is not one.
constexpr uint64_t kMaxStoreBytes = 16ull << 20;

std::mutex g_test_mutex;
std::string g_test_ca;
std::string g_test_system_store;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// The PEM text the request's server certificate is checked against.
std::string trusted_roots(HttpRoots roots, bool& system_directory) {
  std::string test_ca, standin;
  {
    std::lock_guard lock(g_test_mutex);
    test_ca = g_test_ca;
    standin = g_test_system_store;
  }
  std::string pem(reinterpret_cast<const char*>(kBuiltInRoots), kBuiltInRootsSize);
  auto add = [&pem](const std::string& path) {
    FileText file = read_file_text(path, kMaxStoreBytes);
    if (file.missing || file.error) return;
    pem += '\n';
    pem += file.text;
  };
  if (!test_ca.empty()) add(test_ca);
  system_directory = false;
  if (roots == HttpRoots::BuiltInAndSystem) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!standin.empty()) {
      add(standin);
    } else {
      // The system's bundle, with the roots added locally; its hashed folder is searched as well.
      if (info->cainfo) add(info->cainfo);
      system_directory = info->capath != nullptr;
    }
  }
  return pem;
}

struct Transfer {
  const HttpRequest* request;
  CURL* curl;
  std::string body;
  uint64_t received = 0;  // the body's bytes so far, collected or handed to the sink
  long status = 0;
  bool location = false;    // the response whose head is being read names a redirect target
  bool final_head = false;  // the final response's head has been read
  bool reading = false;     // and its body is wanted
  bool stopped_at_status = false;
  bool too_large = false;
  bool sink_refused = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->final_head) return n;  // trailers after a chunked body
  const std::string_view line(data, n);
  if (starts_with_nocase(line, "http/")) {
    t->location = false;  // a new response begins
    return n;
  }
  if (starts_with_nocase(line, "location:")) {
    t->location = !trim_ws(line.substr(9)).empty();
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // An interim answer such as 100 Continue, or a redirect libcurl follows: not the answer.
  if (code < 200 || (code >= 300 && code <= 399 && t->location)) return n;
  t->final_head = true;
  t->status = code;
  const bool success = code >= 200 && code <= 299;
  const HttpBody wanted = t->request->body_wanted;
  if (wanted == HttpBody::None || (wanted == HttpBody::OnSuccess && !success)) {
    // The status is the answer: the transfer ends here, whatever the body would do.
    t->stopped_at_status = true;
    return 0;
  }
  t->reading = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0 && static_cast<uint64_t>(length) > t->request->body_limit) {
    t->too_large = true;
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->reading) return n;
  if (n > t->request->body_limit - t->received) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (t->request->sink) {
    if (t->request->sink(std::string_view(data, n))) return n;
    t->sink_refused = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

std::string curl_error_text(CURLcode rc, const char* detail) {
  if (detail && *detail) {
    std::string text = detail;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl_easy_strerror(rc);
}

}  // namespace

void set_test_ca_file(std::string path) {
  std::lock_guard lock(g_test_mutex);
  g_test_ca = std::move(path);
}

void set_test_system_store_file(std::string path) {
  std::lock_guard lock(g_test_mutex);
  g_test_system_store = std::move(path);
}

HttpResult http_send_blocking(const HttpRequest& request) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return HttpError{HttpFailure::Build, "could not create an HTTP client"};
  Transfer t{&request, curl, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  bool system_directory = false;
  const std::string roots = trusted_roots(request.roots, system_directory);
  curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};

  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  if (request.low_speed_bytes > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (request.proxy == HttpProxy::None) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  // A proxy's answer to CONNECT is the tunnel's, not the server's: its head never reaches on_header.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots_blob);
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  if (!system_directory) curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  if (!request.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  long proxy_code = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxy_code);
  long last_code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &last_code);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  if (t.too_large) return HttpError{HttpFailure::TooLarge, "body too large"};
  if (t.stopped_at_status) return HttpResponse{t.status, {}};
  if (rc == CURLE_OK) return HttpResponse{t.final_head ? t.status : last_code, std::move(t.body)};
  if (t.sink_refused) return HttpError{HttpFailure::BodyRead, "the body could not be stored"};
  if (t.final_head) return HttpError{HttpFailure::BodyRead, curl_error_text(rc, errbuf)};
  if (proxy_code != 0 && (proxy_code < 200 || proxy_code > 299))
    return HttpError{HttpFailure::Transport, fmt::format("the proxy refused the tunnel: HTTP {}", http_status_text(proxy_code))};
  return HttpError{HttpFailure::Transport, curl_error_text(rc, errbuf)};
}

std::string http_status_text(long code) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [c, phrase] : kPhrases)
    if (c == code) return fmt::format("{} {}", code, phrase);
  return fmt::format("{} <unknown status code>", code);
}

bool url_is_https_or_loopback(std::string_view url) {
  if (starts_with_nocase(url, "https://")) return url.size() > 8;
  if (!starts_with_nocase(url, "http://")) return false;
  std::string_view rest = url.substr(7);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    return host == "::1";
  }
  host = authority.substr(0, authority.find(':'));
  if (host == "localhost") return true;
  // 127.0.0.0/8 in dotted-decimal form only.
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view p = host.substr(i, j - i);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    i = j + 1;
    if (j == host.size()) break;
  }
  return parts == 4;
}

}  // namespace airgauge
