#pragma once
// One HTTPS request per client: no proxy of any kind, the system's public root certificates (or a test
// authority), a total time limit. Blocking; run it on the blocking pool.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace airgauge {

struct HttpsRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> user_agent;
  std::chrono::milliseconds total_limit{10000};
  // Gives up when fewer than low_speed_bytes arrive per low_speed_time (0: never).
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  std::string ca_file;  // empty: the system's set
};

struct HttpsResponse {
  long status = 0;
  std::string body;  // empty when the body went to a sink
};

// A transport failure: the client could not be built, or the request failed before a status.
struct HttpsError {
  enum class Kind { Build, Transport, Body } kind;
  std::string text;
};

// Called with each chunk of the body of a 2xx answer; false aborts the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

// GET; with a sink, the body of a 2xx answer is streamed to it instead of being collected.
// Returns the response, or the error.
struct HttpsResult {
  std::optional<HttpsResponse> response;
  std::optional<HttpsError> error;
};
HttpsResult https_get(const HttpsRequest& request, const BodySink& sink = nullptr);

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_with_reason(long status);

// The CA file a test build trusts instead of the system's set; empty otherwise.
std::string test_ca_file();
void set_test_ca_file(std::string path);

}  // namespace airgauge
