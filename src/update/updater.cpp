/*
 * Finds, downloads and installs a newer version of the program beside the running one.
 * Updater::obtain() vets the settings, check() fetches the manifest and turns it into an offer,
 * and download_and_install() takes that offer through download, signature check, unpacking, a
 * trial run and the switch of the `current` link. Each stage works on what the one before has
 * proved, so their order matters. Failures come back as the error text in a variant, and guards
 * remove the half-made files on the way out.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/process.h"
#include "platform/updater_process.h"
#include "base/text.h"
#include "update/minisign.h"
#include "update/package_unpack.h"
#include "update/version_manifest.h"

namespace airgauge {
namespace {

namespace fs = std::filesystem;

// Only digits and single inner dots pass, so an accepted version holds no slash and cannot be
// "..": download_and_install() can use it as one folder name under versions/.
bool numeric_version(std::string_view s) { return s.size() <= 64 && dotted_number(s); }

// Splits at the dots and strips leading zeros, so a zero part becomes the empty string: "1.02.0"
// gives "1", "2", "". Parts stay text because a part may have more digits than any integer type
// holds.
std::vector<std::string> version_parts(const std::string& v) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= v.size()) {
    size_t dot = v.find('.', start);
    if (dot == std::string::npos) dot = v.size();
    std::string p = v.substr(start, dot - start);
    p.erase(0, std::min(p.find_first_not_of('0'), p.size()));  // numeric order without overflow
    parts.push_back(std::move(p));
    start = dot + 1;
  }
  return parts;
}

// The last segment of a URL's path: the name the signature's trusted comment must give.
std::string url_file_name(const std::string& url) {
  std::string rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  if (slash == std::string::npos) return {};
  rest = rest.substr(slash);
  return rest.substr(rest.rfind('/') + 1);
}

// The updater's requests: direct whatever proxies the environment names, over HTTPS only (redirects
// included), trusting the system's store beside the built-in roots, a body read only from a 2xx answer.
HttpRequest updater_request(const std::string& url, const char* accept, const std::string& version) {
  HttpRequest req;
  req.url = url;
  req.headers = {fmt::format("Accept: {}", accept)};
  req.user_agent = fmt::format("Airgauge-Updater/{}", version);
  req.proxy = HttpProxy::None;
  req.roots = HttpRoots::BuiltInAndSystem;
  req.https_only = true;
  req.body_wanted = HttpBody::OnSuccess;
  return req;
}

// A type of its own, so that the variant below can tell a version text from an error text.
struct ReportedVersion {
  std::string text;
};

// What `program --version` prints on its first line, run with no input and at most 30 s.
std::variant<ReportedVersion, std::string> reported_version(const fs::path& program) {
  SpawnOptions options;
  options.program = program;
  options.args = {"--version"};
  options.out = Stdio::Pipe;
  auto spawned = spawn(options);
  if (auto* e = std::get_if<std::string>(&spawned)) return *e;
  auto child = std::get<std::shared_ptr<Child>>(spawned);
  UniqueFd out = child->take_stdout();
  std::string text;
  // The deadline is fixed before the loop, so a program that trickles output cannot extend it.
  // Each round polls only for the time left, and a remainder of zero or less must end the loop
  // first, because poll() takes a negative timeout as waiting without end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{out.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buf[256];
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // One version line is all that is needed, so a program that keeps printing is cut off here.
    if (text.size() > 4096) break;
  }
  out.reset();
  // The program may still be running after a timeout or the output cap, so its group is killed
  // before the wait, which could otherwise block. That is why SIGKILL is not counted as a failure
  // below: it may be our own.
  child->kill_group();
  const ExitStatus status = child->wait_blocking();
  if (timed_out) return std::string("it did not answer --version");
  if (!status.success() && status.signal != SIGKILL) return std::string("it failed on --version");
  std::string_view first(text);
  first = trim_ws(first.substr(0, first.find('\n')));
  return ReportedVersion{std::string(first.substr(0, 64))};
}

// The signature's trusted comment may name the package's size ("size:<bytes>"): a download past it
// cannot verify, so it ends there. Unverified here, it only ever lowers the fixed cap.
size_t package_limit(const MinisignSignature& signature, uint64_t cap) {
  // At most 19 digits are read because 9999999999999999999 still fits in 64 bits, while 20 digits
  // may not. With a cap of 1073741824, "5000000" lowers the limit to 5000000; a value with a
  // non-digit leaves the cap as it is.
  uint64_t limit = cap;
  if (auto size = trusted_comment_field(signature.trusted_comment, "size"); size && size->size() <= 19) {
    uint64_t v = 0;
    bool digits = true;
    for (char c : *size) {
      if (c < '0' || c > '9') digits = false;
      else v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) limit = std::min(limit, v);
  }
  return static_cast<size_t>(limit);
}

bool is_https(const std::string& url) { return url.rfind("https://", 0) == 0 && url.size() > 8; }

// Deletes its path when the scope ends, with `all` a whole tree. Errors go into an ignored
// error_code, so the destructor does not throw while another error is being returned. release()
// disarms it once the path has been handed on; a copy would stay armed.
struct RemoveOnExit {
  fs::path path;
  bool all = false;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    if (all) fs::remove_all(path, ec);
    else fs::remove(path, ec);
  }
  void release() { path.clear(); }
};

}  // namespace

// With leading zeros gone, the longer part is the larger number, and text order decides only
// between equal lengths. "1.10" beats "1.9" because "10" is longer than "9"; "1.0" and "1" tie
// because a zero part and a missing one are both empty. Equal versions give false.
bool version_newer(const std::string& a, const std::string& b) {
  auto pa = version_parts(a), pb = version_parts(b);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string x = i < pa.size() ? pa[i] : "", y = i < pb.size() ? pb[i] : "";
    if (x.size() != y.size()) return x.size() > y.size();
    if (x != y) return x > y;
  }
  return false;
}

// Climbs from the program's folder until a folder's parent is called "versions"; the match nearest
// the program wins. For /opt/app/versions/1.2/bin/x the tree is /opt/app/versions/1.2, the root
// /opt/app and program_rel bin/x. The climb ends at the file system's root, or at an empty path
// when the program's path is relative.
std::variant<InstallLayout, std::string> locate_install(const fs::path& program) {
  if (program.empty()) return std::string("the running program's file is unknown");
  for (fs::path tree = program.parent_path(); tree.has_relative_path(); tree = tree.parent_path()) {
    if (tree.parent_path().filename() == "versions" && tree.parent_path().has_parent_path()) {
      InstallLayout layout;
      layout.running_tree = tree;
      layout.root = tree.parent_path().parent_path();
      layout.program_rel = program.lexically_relative(tree);
      return layout;
    }
  }
  return fmt::format("this copy of Airgauge ({}) is not in an updatable install folder (<folder>/versions/<version>)",
                     program.string());
}

std::variant<std::optional<UpdateOffer>, std::string> parse_update_manifest(std::string_view body,
                                                                            const std::string& current_version) {
  // Nesting is measured on the raw text before the parser sees it. The parse itself runs without
  // exceptions, so broken JSON comes back as a discarded value.
  if (!json_nesting_within(body, kMaxJsonDepth)) return std::string("Invalid update manifest: nested too deeply");
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::string("Invalid update manifest: not a JSON object");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string() || !numeric_version(version->get_ref<const std::string&>()))
    return std::string("Invalid update manifest: \"version\" is not a numeric version");
  UpdateOffer offer;
  offer.version = version->get<std::string>();
  // Decided before the platform entry is looked at: a manifest that is not newer means "no
  // update", even if it has no usable package for this platform. The empty optional is that
  // answer, distinct from an error.
  if (!version_newer(offer.version, current_version)) return std::optional<UpdateOffer>();
  if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) offer.notes = notes->get<std::string>();
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(kUpdatePlatform))
    return fmt::format("The update manifest offers no package for {}", kUpdatePlatform);
  const auto& entry = (*platforms)[kUpdatePlatform];
  if (!entry.is_object()) return fmt::format("Invalid update manifest: \"{}\" is not an object", kUpdatePlatform);
  auto url = entry.find("url");
  auto signature = entry.find("signature");
  if (url == entry.end() || !url->is_string() || !is_https(url->get<std::string>()))
    return std::string("Invalid update manifest: the package URL is not an HTTPS URL");
  // Only presence is tested here; download_and_install() parses the signature text before it
  // downloads anything.
  if (signature == entry.end() || !signature->is_string() || signature->get_ref<const std::string&>().empty())
    return std::string("Invalid update manifest: the package has no signature");
  offer.url = url->get<std::string>();
  offer.signature = signature->get<std::string>();
  return std::optional<UpdateOffer>(std::move(offer));
}

// The constructor is private, so this is where an Updater's settings are checked. check() relies
// on it when it takes endpoints.front() without looking; further endpoints are not used.
std::variant<Updater, std::string> Updater::obtain(UpdaterSettings settings) {
  if (settings.endpoints.empty() || settings.endpoints.front().empty())
    return std::string("No update endpoint is configured");
  if (!is_https(settings.endpoints.front()))
    return fmt::format("The update endpoint is not an HTTPS URL: {}", settings.endpoints.front());
  return Updater(std::move(settings));
}

std::variant<std::optional<UpdateOffer>, std::string> Updater::check() const {
  HttpRequest req = updater_request(settings_.endpoints.front(), "application/json", settings_.current_version);
  req.total_limit = settings_.manifest_limit;
  req.body_limit = kMaxManifestBytes;
  HttpResult result = http_send_blocking(req);
  if (const auto* error = std::get_if<HttpError>(&result)) {
    switch (error->kind) {
      case HttpFailure::TooLarge:
        return fmt::format("Could not fetch the update manifest: it is larger than {} bytes", kMaxManifestBytes);
      case HttpFailure::BodyRead:
        return fmt::format("Could not fetch the update manifest: its body could not be read: {}", error->text);
      case HttpFailure::Build:
      case HttpFailure::Transport:
        break;
    }
    return fmt::format("Could not fetch the update manifest: {}", error->text);
  }
  HttpResponse& response = std::get<HttpResponse>(result);
  if (response.status < 200 || response.status > 299)
    return fmt::format("Update manifest request failed with status: {}", http_status_text(response.status));
  // The JSON parser refuses invalid UTF-8, so a stray byte, in the notes for example, would
  // otherwise reject the whole manifest.
  if (!is_valid_utf8(response.body)) response.body = utf8_lossy(response.body);
  return parse_update_manifest(response.body, settings_.current_version);
}

// Refusals that need neither disk nor network come first, then the lock, then the download. The
// offer's version is tested again because this method takes the offer from its caller and builds
// paths from it.
std::variant<fs::path, std::string> Updater::download_and_install(const UpdateOffer& offer) const {
  if (settings_.pubkey.empty()) return std::string("Updates cannot be installed: this build has no update signing key");
  auto key = parse_minisign_public_key(settings_.pubkey);
  if (auto* e = std::get_if<std::string>(&key)) return "The update signing key of this build is unusable: " + *e;
  auto signature = parse_minisign_signature(offer.signature);
  if (auto* e = std::get_if<std::string>(&signature)) return "Signature verification failed: " + *e;
  if (!numeric_version(offer.version)) return fmt::format("Invalid update version: {}", offer.version);
  if (!version_newer(offer.version, settings_.current_version))
    return fmt::format("The offered version {} is not newer than the running {}", offer.version,
                       settings_.current_version);

  auto located = locate_install(settings_.program);
  if (auto* e = std::get_if<std::string>(&located)) return "Cannot install the update: " + *e;
  const auto& layout = std::get<InstallLayout>(located);
  const fs::path versions = layout.root / "versions";

  // The names used below (.part, .tmp, current.new) are fixed, so two installs at once would
  // overwrite each other's files. The lock is declared before the guards and therefore destroyed
  // after them, which keeps their cleanup under the lock.
  auto lock = InstallLock::acquire(versions);
  if (std::holds_alternative<InstallLock::Busy>(lock)) return std::string("Another update is being installed");
  if (auto* e = std::get_if<std::string>(&lock))
    return fmt::format("Cannot lock the install folder {}: {}", layout.root.string(), *e);

  // Download: streamed into a partial file beside the versions, removed whatever happens.
  const fs::path partial = versions / (offer.version + ".tar.gz.part");
  std::error_code ec;
  fs::remove(partial, ec);
  // O_EXCL and O_NOFOLLOW make sure the bytes go into a file created here, not through a link or
  // into a file already at that name. A leftover that could not be removed shows up as an error at
  // this point.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fmt::format("The install folder {} is not writable: {}", layout.root.string(), std::strerror(errno));
  RemoveOnExit partial_guard{partial};
  int write_errno = 0;
  HttpRequest req = updater_request(offer.url, "application/octet-stream", settings_.current_version);
  req.total_limit = settings_.download_limit;
  // Ends a stalled transfer after about a minute instead of leaving it to the total limit, an hour
  // by default.
  req.low_speed_bytes = 1;
  req.low_speed_time = std::chrono::seconds(60);
  req.body_limit = package_limit(std::get<MinisignSignature>(signature), settings_.package_limit);
  // write() may take only part of a chunk, so the loop goes on with the rest. On a real error the
  // sink keeps errno for the caller and returns false.
  req.sink = [fd, &write_errno](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  const HttpResult result = http_send_blocking(req);
  // Closed before any return below, so no path leaks the descriptor, and before the file is
  // verified. A delayed write error may surface only in close(), so its result is kept and tested
  // after the more specific errors.
  const bool closed = ::close(fd) == 0;
  // Tested ahead of the HTTP result, so that a full disk is reported as such and not as a failed
  // download.
  if (write_errno) return fmt::format("Could not store the download: {}", std::strerror(write_errno));
  if (const auto* error = std::get_if<HttpError>(&result)) {
    if (error->kind == HttpFailure::TooLarge)
      return fmt::format("Download failed: the package is larger than {} bytes", req.body_limit);
    return fmt::format("Download failed: {}", error->text);
  }
  if (const long status = std::get<HttpResponse>(result).status; status < 200 || status > 299)
    return fmt::format("Download request failed with status: {}", http_status_text(status));
  if (!closed) return std::string("Could not store the download");

  // Nothing is unpacked before the signature holds, for this file and for the offered version: the
  // manifest is not signed, so only the signed version keeps an old release from coming back as new.
  if (auto e = verify_minisign_file(std::get<MinisignPublicKey>(key), std::get<MinisignSignature>(signature), partial,
                                    url_file_name(offer.url), offer.version))
    return "Signature verification failed: " + *e;

  // Staging lies in the same folder as the final tree, so the rename further down needs no
  // copying, and a half-unpacked tree does not appear under a version's name.
  const fs::path staging = versions / (offer.version + ".tmp");
  fs::remove_all(staging, ec);
  RemoveOnExit staging_guard{staging, true};
  if (auto e = unpack_package(partial, staging)) return "Could not unpack the update: " + *e;
  struct stat st{};
  const fs::path new_program = staging / layout.program_rel;
  // lstat() does not follow links, so a symbolic link in the program's place is refused, as is a
  // file its owner may not execute.
  if (::lstat(new_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return fmt::format("The update holds no program at {}", layout.program_rel.string());
  // The package's code runs here for the first time, after the signature has held. The trial shows
  // that it starts on this machine and that the build really is the version offered.
  auto reported = reported_version(new_program);
  if (auto* e = std::get_if<std::string>(&reported)) return "The update's program cannot be checked: " + *e;
  if (const auto& v = std::get<ReportedVersion>(reported).text; v != offer.version)
    return fmt::format("The update's program reports version {}, not {}", v, offer.version);

  const fs::path target = versions / offer.version;
  // symlink_status() looks at the entry itself, so a dangling link also counts as present and is
  // cleared before the rename.
  if (fs::exists(fs::symlink_status(target))) {
    // A leftover of an earlier attempt at this version; the running tree is never replaced.
    if (fs::equivalent(target, layout.running_tree, ec)) return std::string("The offered version is the one running");
    fs::remove_all(target, ec);
    if (ec) return fmt::format("Could not replace {}: {}", target.string(), ec.message());
  }
  fs::rename(staging, target, ec);
  if (ec) return fmt::format("Could not install {}: {}", target.string(), ec.message());
  // The staging path no longer exists after the rename. The new guard takes over the tree under
  // its final name and deletes it if the switch fails.
  staging_guard.release();
  RemoveOnExit target_guard{target, true};
  // The new tree must reach the disk before `current` names it; otherwise a power cut could leave
  // the link pointing at incomplete files.
  sync_file_system(layout.root);

  // The switch: a new link renamed over `current` in one step; the previous version stays.
  const fs::path next_link = layout.root / "current.new";
  fs::remove(next_link, ec);
  // The link's target is relative ("versions/1.3", say), so it resolves from the install folder
  // and still holds if that folder is moved. The remove above is needed because creating a link
  // fails on an existing name.
  fs::create_symlink(fs::path("versions") / offer.version, next_link, ec);
  if (ec) return fmt::format("Could not switch to the new version: {}", ec.message());
  // rename() replaces the old link atomically, so `current` exists at every moment. errno is saved
  // first because the cleanup may change it.
  if (::rename(next_link.c_str(), (layout.root / "current").c_str()) != 0) {
    const int e = errno;
    fs::remove(next_link, ec);
    return fmt::format("Could not switch to the new version: {}", std::strerror(e));
  }
  // From here `current` points at the new tree, so deleting it would break the next start. The
  // second sync then puts the switch itself on disk.
  target_guard.release();
  sync_file_system(layout.root);
  return target / layout.program_rel;
}

}  // namespace airgauge
