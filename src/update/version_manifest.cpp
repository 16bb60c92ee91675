/*
 * Fetches a manifest naming a latest and a minimum version, checks its form and keeps the last
 * good copy in a file under the home folder. The refresh command downloads, validates, writes the
 * cache and returns the text; the read command returns the cached text without the network. A
 * refresh that fails leaves the cache as it was, so the page can fall back on it.
 */
#include "update/version_manifest.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "build_config.h"
#include "platform/async_sync.h"
#include "platform/commands.h"
#include "base/files.h"
#include "base/folders.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/http.h"

namespace airgauge {
namespace {

constexpr const char* kTag = "VersionGate";

// Guards the override below, which replaces the built-in URL once it is set.
std::mutex g_url_mutex;
std::optional<std::string> g_url_override;

}  // namespace

// part_empty is true while the current part has no digit yet. A dot in that state, or the end of
// the text, means an empty part: ".1", "1..2" and "1." are refused, while "1.20.3" passes. Length
// is not limited here.
bool dotted_number(std::string_view s) {
  if (s.empty()) return false;
  bool part_empty = true;
  for (char c : s) {
    if (c == '.') {
      if (part_empty) return false;
      part_empty = true;
    } else if (c >= '0' && c <= '9') {
      part_empty = false;
    } else {
      return false;
    }
  }
  return !part_empty;
}

// The type test must come first, because get_ref() throws when the value is not a string.
bool is_numeric_version(const nlohmann::json& value) {
  return value.is_string() && dotted_number(value.get_ref<const std::string&>());
}

// Both "latest" and "minimum" must be numeric versions. Other fields are ignored and the two are
// not compared with each other.
bool validate_version_manifest(std::string_view body) {
  if (!json_nesting_within(body, kMaxJsonDepth)) return false;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto latest = doc.find("latest");
  if (latest == doc.end() || !is_numeric_version(*latest)) return false;
  auto minimum = doc.find("minimum");
  return minimum != doc.end() && is_numeric_version(*minimum);
}

std::filesystem::path version_cache_path() { return home_dir() / ".airgauge" / "windows-version.json"; }

// Nothing comes back for a missing, unreadable or non-UTF-8 file. The last case matters because
// the text goes into a JSON value, and the library throws by default when it serializes invalid
// UTF-8.
std::optional<std::string> read_version_cache() {
  FileText file = read_file_text(version_cache_path());
  if (file.missing || file.error || !is_valid_utf8(file.text)) return std::nullopt;
  return std::move(file.text);
}

// Gives windows-version.json.tmp in the cache's own folder, so the rename over the cache stays
// within one folder.
static std::filesystem::path version_cache_temporary() {
  auto tmp = version_cache_path();
  tmp.replace_extension("json.tmp");
  return tmp;
}

void remove_stale_version_cache_temporary() { (void)remove_stale_temporary(version_cache_temporary(), std::chrono::minutes(1)); }

// Writes the temporary first and renames it over the cache, so a reader finds either the old text
// or the whole new one. Failures are only logged; refresh_version_manifest() still returns the
// body it fetched.
void write_version_cache(std::string_view body) {
  const auto target = version_cache_path();
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path().empty() ? "." : target.parent_path(), ec);
  const auto tmp = version_cache_temporary();
  std::string failure;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    const int open_errno = errno;
    if (!out) {
      failure = std::strerror(open_errno);
    } else {
      out.write(body.data(), static_cast<std::streamsize>(body.size()));
      // The stream buffers, so a full disk may show only when close() flushes. EIO stands in when
      // the failed stream left errno at zero.
      out.close();
      if (!out) failure = std::strerror(errno ? errno : EIO);
    }
  }
  if (failure.empty()) {
    std::filesystem::rename(tmp, target, ec);
    if (ec) failure = ec.message();
  }
  if (!failure.empty()) log_warn(kTag, fmt::format("cache write failed: {}", failure));
  else log_info(kTag, "cache updated");
}

VersionManifestOptions default_version_manifest_options() {
  VersionManifestOptions o;
  // Held until the override has been copied, since another thread may be replacing the string.
  std::lock_guard lock(g_url_mutex);
  o.url = g_url_override ? *g_url_override : std::string(build::kVersionManifestUrl);
  return o;
}

void override_version_manifest_url(std::string url) {
  std::lock_guard lock(g_url_mutex);
  g_url_override = std::move(url);
}

// Options are taken by value, so they live in the coroutine while it is suspended. Every failure
// is logged and ends in nullopt; none reaches the caller as an error text.
Task<std::optional<std::string>> refresh_version_manifest(VersionManifestOptions options) {
  HttpRequest req;
  req.url = options.url;
  req.headers = {"Cache-Control: no-cache"};
  req.total_limit = options.limit;
  req.https_only = true;
  req.proxy = HttpProxy::None;
  req.roots = HttpRoots::BuiltIn;
  req.body_wanted = HttpBody::OnSuccess;
  req.body_limit = kMaxManifestBytes;
  // The request is captured by copy, so the pool thread works on its own data.
  auto fetch = [req] { return http_send_blocking(req); };
  HttpResult result = co_await on_blocking_pool(std::move(fetch));
  if (const auto* error = std::get_if<HttpError>(&result)) {
    switch (error->kind) {
      case HttpFailure::Build:
        log_warn(kTag, fmt::format("client build failed: {}", error->text));
        co_return std::nullopt;
      case HttpFailure::Transport:
        log_info(kTag, fmt::format("fetch failed: {}", error->text));
        co_return std::nullopt;
      case HttpFailure::TooLarge:
        log_warn(kTag, fmt::format("fetch: body larger than {} bytes", kMaxManifestBytes));
        co_return std::nullopt;
      case HttpFailure::BodyRead:
        // The client's text tells a cut connection from the time limit running out mid-body.
        log_info(kTag, fmt::format("fetch: body read failed: {}", error->text));
        co_return std::nullopt;
    }
  }
  HttpResponse& response = std::get<HttpResponse>(result);
  if (response.status < 200 || response.status > 299) {
    log_info(kTag, fmt::format("fetch: HTTP {}", response.status));
    co_return std::nullopt;
  }
  std::string body = std::move(response.body);
  // Repaired before validation, since the JSON parser refuses invalid UTF-8; the repaired text is
  // also what gets cached and returned.
  if (!is_valid_utf8(body)) body = utf8_lossy(body);
  if (!validate_version_manifest(body)) {
    log_warn(kTag, "fetch: invalid manifest, cache kept");
    co_return std::nullopt;
  }
  // Reached only with a validated body, so a bad answer cannot displace a good cache.
  write_version_cache(body);
  co_return body;
}

// Both commands hand the page the manifest as one JSON string, not as a parsed object. Null means
// there is no text, and even then the outcome is ok, so the page has to test for it.
void register_version_manifest_commands() {
  register_task("refresh_version_manifest", [](Shell&, Args) -> Task<Outcome> {
    auto body = co_await refresh_version_manifest();
    co_return Outcome::ok(body ? nlohmann::json(*body) : nlohmann::json(nullptr));
  });
  register_task("read_version_manifest_cache", [](Shell&, Args) -> Task<Outcome> {
    auto text = read_version_cache();
    co_return Outcome::ok(text ? nlohmann::json(*text) : nlohmann::json(nullptr));
  });
}

}  // namespace airgauge
