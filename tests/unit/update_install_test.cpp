#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <mutex>

#include "diagnostics/sentinel.h"
#include "platform/runtime.h"
#include "platform/updater_process.h"
#include "platform/commands.h"
#include "update/updater.h"
#include "update/update_commands.h"
#include "update_support.h"
#include "upload_support.h"

using namespace airgauge;
using namespace airgauge::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kPackage = "airgauge-1.0.22-linux-x86_64.tar.gz";

// Every path under a folder with its type and its content or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "folder";
    else out[rel] = "file " + slurp(it->path());
  }
  return out;
}

// The check's answer as the page would get it: {"ok": value} or {"err": text}.
json check(UpdaterSettings s) {
  auto body = [](UpdaterSettings s) -> Task<json> {
    auto o = co_await run_check_for_update(std::move(s));
    co_return o.is_ok() ? json{{"ok", o.value()}} : json{{"err", o.error()}};
  };
  return Runtime::get().block_on(body(std::move(s)));
}

// A package's program: it answers --version with `reports`.
std::string program_text(const std::string& reports) {
  return "#!/bin/sh\n[ \"$1\" = --version ] && { echo " + reports + "; exit 0; }\necho new\n";
}

// How a package was made: as which version, what its program reports, whether its signature names it,
// and the size its signature names.
struct Build {
  std::string as = "";       // empty: the offered version
  std::string reports = "";  // empty: the version it was built as
  bool version_signed = true;
  std::string size = "";  // empty: the package's own; "none": no size
};

struct Report {
  std::string type;
  json extra;
};

class UpdateInstall : public ::testing::Test {
 protected:
  UpdateInstall() : key_(keys_.path(), "release"), other_(keys_.path(), "other") {
    root_ = fs::canonical(root_dir_.path());
    program_ = root_ / "versions/1.0.21/lib/airgauge/airgauge";
    fs::create_directories(program_.parent_path());
    spit(program_, "#!/bin/sh\necho old\n");
    fs::permissions(program_, fs::perms(0755));
    fs::create_directory_symlink("versions/1.0.21", root_ / "current");
    set_event_report_sender([this](const std::string& type, const json& extra) {
      std::lock_guard lock(mutex_);
      reports_.push_back({type, extra});
    });
  }
  ~UpdateInstall() override { set_event_report_sender(nullptr); }

  // Builds the package tree, packs it with tar and publishes it with its signature and a manifest.
  // The manifest offers `version`; the package is made as the build says (by default: that version).
  std::string publish(const std::string& version = "1.0.22", bool legacy = false, const MinisignKey* signer = nullptr,
                      Build build = {}) {
    if (build.as.empty()) build.as = version;
    if (build.reports.empty()) build.reports = build.as;
    const fs::path stage = keys_.path() / "stage";
    fs::remove_all(stage);
    fs::create_directories(stage / "lib/airgauge");
    fs::create_directories(stage / "bin");
    spit(stage / "lib/airgauge/airgauge", program_text(build.reports));
    fs::permissions(stage / "lib/airgauge/airgauge", fs::perms(0755));
    fs::create_symlink("../lib/airgauge/airgauge", stage / "bin/airgauge");
    const std::string name = "airgauge-" + build.as + "-linux-x86_64.tar.gz";
    const fs::path package = keys_.path() / name;
    EXPECT_EQ(run("tar -C " + sh_quote(stage.string()) + " -czf " + sh_quote(package.string()) + " ."), 0);
    // As the release script signs: the file's name, its version and its size.
    if (build.size.empty()) build.size = std::to_string(fs::file_size(package));
    const std::string comment = "timestamp:1\tfile:" + name +
                                (build.version_signed ? "\tversion:" + build.as : std::string()) +
                                (build.size != "none" ? "\tsize:" + build.size : std::string());
    const std::string signature = (signer ? *signer : key_).sign(package, legacy, comment);
    server_.put("/download/" + name, slurp(package));
    manifest_ = {{"version", version},
                 {"notes", "Fixes"},
                 {"pub_date", "2026-12-01T00:00:00Z"},
                 {"platforms", {{"linux-x86_64", {{"url", server_.url("/download/" + name)},
                                                  {"signature", signature}}}}}};
    server_.put("/download/latest.json", manifest_.dump());
    return signature;
  }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {server_.url("/download/latest.json")};
    s.pubkey = key_.key_line();
    s.current_version = "1.0.21";
    s.program = program_;
    s.package_limit = package_limit_;
    return s;
  }

  // The install's error, or nothing with the program it restarted into.
  std::pair<std::optional<std::string>, fs::path> install(UpdaterSettings s) {
    fs::path restarted;
    auto error = Runtime::get().block_on(
        run_install_update(std::move(s), [&restarted](const fs::path& p) { restarted = p; }));
    return {error, restarted};
  }

  std::vector<Report> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  DeadProxies proxies_;
  TempDir keys_, root_dir_;
  MinisignKey key_, other_;
  LocalHttpsServer server_;
  fs::path root_, program_;
  uint64_t package_limit_ = kMaxPackageBytes;
  json manifest_;
  std::mutex mutex_;
  std::vector<Report> reports_;
};

}  // namespace

TEST_F(UpdateInstall, InstallsBesideTheRunningVersionSwitchesCurrentAndRestarts) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed signature" : "prehashed ED signature");
    fs::remove_all(root_ / "versions/1.0.22");
    fs::remove(root_ / "current");
    fs::create_directory_symlink("versions/1.0.21", root_ / "current");
    publish("1.0.22", legacy);
    spit(sentinel_path(), "started: x\nboot_epoch: 1\npid: " + std::to_string(::getpid()));
    LogCapture log;
    auto [error, restarted] = install(settings());
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(restarted, root_ / "versions/1.0.22/lib/airgauge/airgauge");
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.0.22");
    EXPECT_EQ(slurp(root_ / "current/bin/airgauge"), program_text("1.0.22"));
    EXPECT_EQ(slurp(program_), "#!/bin/sh\necho old\n") << "the previous version stays";
    EXPECT_FALSE(fs::exists(sentinel_path()));
    EXPECT_NE(log.text().find("INFO  [App] Cleared session sentinel for update restart"), std::string::npos);
    for (const auto& [path, what] : snapshot(root_ / "versions"))
      EXPECT_TRUE(path.starts_with("1.0.21") || path.starts_with("1.0.22")) << path << " left behind";
    EXPECT_TRUE(reports().empty());
  }
}

TEST_F(UpdateInstall, AFailedDownloadOrSignatureChangesNothingAndReportsTheInstallStage) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string error;
  };
  const std::string served = std::string("/download/") + kPackage;
  const Case cases[] = {
      {"signed with another key", [&] { publish("1.0.22", false, &other_); },
       "Signature verification failed: the package was signed with a different key"},
      {"trusted comment altered",
       [&] {
         std::string sig = publish();
         sig.replace(sig.find("timestamp:"), 10, "timestamp:9");
         manifest_["platforms"]["linux-x86_64"]["signature"] = sig;
         server_.put("/download/latest.json", manifest_.dump());
       },
       "Signature verification failed: the signature's trusted comment does not verify"},
      {"an old release offered as this version", [&] { publish("1.0.22", false, nullptr, {.as = "1.0.20"}); },
       "Signature verification failed: the signature's trusted comment does not name version 1.0.22"},
      {"signed without its version", [&] { publish("1.0.22", false, nullptr, {.version_signed = false}); },
       "Signature verification failed: the signature's trusted comment does not name version 1.0.22"},
      {"its program reports another version", [&] { publish("1.0.22", false, nullptr, {.reports = "1.0.20"}); },
       "The update's program reports version 1.0.20, not 1.0.22"},
      {"its program does not answer", [&] { publish("1.0.22", false, nullptr, {.reports = "; exit 3"}); },
       "The update's program cannot be checked: it failed on --version"},
      {"package altered",
       [&] {
         publish();
         std::string bytes = slurp(keys_.path() / kPackage);
         bytes[bytes.size() / 2] ^= 1;
         server_.put(served, bytes);
       },
       "Signature verification failed: the package's signature does not verify"},
      {"package missing",
       [&] {
         publish();
         server_.remove(served);
       },
       "Download request failed with status: 404 Not Found"},
      // A server streaming without end: cut where the signature says the package ends, or without a
      // signed size at the cap, whatever the disk holds.
      {"endless, cut at its signed size",
       [&] {
         publish("1.0.22", false, nullptr, {.size = "5000"});
         server_.put(served, slurp(keys_.path() / kPackage), 0, true);
       },
       "Download failed: the package is larger than 5000 bytes"},
      {"endless, without a signed size",
       [&] {
         publish("1.0.22", false, nullptr, {.size = "none"});
         server_.put(served, slurp(keys_.path() / kPackage), 0, true);
         package_limit_ = 1 << 20;
       },
       "Download failed: the package is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    package_limit_ = kMaxPackageBytes;
    c.spoil();
    const auto before = snapshot(root_);
    reports_.clear();
    LogCapture log;
    auto [error, restarted] = install(settings());
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(restarted.empty());
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_NE(log.text().find("WARN  [Update] update install failed: " + c.error), std::string::npos) << log.text();
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, "update_failed");
    EXPECT_EQ(sent[0].extra, (json{{"stage", "install"}, {"target_version", "1.0.22"}, {"error", c.error}}));
  }
}

TEST_F(UpdateInstall, AGenuineOlderReleaseIsNeverInstalledOverTheRunningOne) {
  for (const char* version : {"1.0.20", "1.0.21"}) {
    SCOPED_TRACE(version);
    const std::string signature = publish(version);
    const UpdateOffer offer{version, std::nullopt, manifest_["platforms"]["linux-x86_64"]["url"], signature};
    const auto before = snapshot(root_);
    auto result = std::get<Updater>(Updater::obtain(settings())).download_and_install(offer);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result),
              "The offered version " + std::string(version) + " is not newer than the running 1.0.21");
    EXPECT_EQ(snapshot(root_), before);
  }
}

TEST_F(UpdateInstall, CheckAndInitFailuresAndNoOfferAreToldApart) {
  publish("1.0.21");
  LogCapture quiet;
  EXPECT_EQ(install(settings()).first, "No update available");
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(quiet.text(), "");

  auto dead = settings();
  dead.endpoints = {"https://127.0.0.1:9/download/latest.json"};
  auto error = install(dead).first;
  ASSERT_TRUE(error && error->starts_with("Could not fetch the update manifest: ")) << error.value_or("");
  auto none = settings();
  none.endpoints = {};
  EXPECT_EQ(install(none).first, "No update endpoint is configured");

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].extra, (json{{"stage", "check"}, {"target_version", nullptr}, {"error", *error}}));
  EXPECT_EQ(sent[1].extra, (json{{"stage", "init"}, {"target_version", nullptr}, {"error", "No update endpoint is configured"}}));
}

TEST_F(UpdateInstall, TheCheckOffersOnlyANewerVersionAndFailsQuietlyToNull) {
  const std::pair<const char*, json> cases[] = {
      {"1.0.22", json::parse(R"({"version":"1.0.22","body":"Fixes"})")},
      {"1.0.21", nullptr},
      {"1.0.3", nullptr},
      {"1.1", json::parse(R"({"version":"1.1","body":"Fixes"})")},
  };
  for (const auto& [version, expected] : cases) {
    publish(version);
    EXPECT_EQ(check(settings()), (json{{"ok", expected}})) << version;
  }
  manifest_["version"] = "1.0.30";
  manifest_.erase("notes");
  server_.put("/download/latest.json", manifest_.dump());
  EXPECT_EQ(check(settings())["ok"], json::parse(R"({"version":"1.0.30","body":null})"));

  auto dead = settings();
  dead.endpoints = {"https://127.0.0.1:9/download/latest.json"};
  ::testing::internal::CaptureStderr();
  const json outcome = check(dead);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, (json{{"ok", nullptr}}));
  EXPECT_TRUE(err.starts_with("Update check failed: Could not fetch the update manifest: ")) << err;
}

TEST_F(UpdateInstall, WithoutASigningKeyTheCheckWorksAndTheInstallIsOff) {
  publish();
  auto s = settings();
  s.pubkey = "";
  EXPECT_EQ(check(s)["ok"]["version"], "1.0.22");
  const auto before = snapshot(root_);
  EXPECT_EQ(install(s).first, "Updates cannot be installed: this build has no update signing key");
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(UpdateInstall, ASecondInstallWhileOneRunsIsRefused) {
  publish();
  auto held = InstallLock::acquire(root_ / "versions");
  ASSERT_TRUE(std::holds_alternative<InstallLock>(held));
  const auto before = snapshot(root_);
  EXPECT_EQ(install(settings()).first, "Another update is being installed");
  EXPECT_EQ(snapshot(root_), before);
}

using UpdaterRequests = UpdateInstall;

// Whatever proxy or portal answers, the manifest and the package come over HTTPS only: a redirect to
// plain http is refused, not followed.
TEST_F(UpdaterRequests, ARedirectFromHttpsToPlainHttpIsRefused) {
  const std::string signature = publish();
  RecordingServer plain(plan({{{"method", "GET"}, {"prefix", "/"}, {"statuses", {200}}, {"body", manifest_.dump()}}}));
  const auto to_plain = [&](const std::string& path) {
    return json{{"method", "GET"}, {"prefix", path}, {"statuses", {302}}, {"headers", {{"Location", plain.url(path)}}}};
  };
  const std::string package = std::string("/download/") + kPackage;
  RecordingServer secure(plan({to_plain("/download/latest.json"), to_plain(package)}), server_.tls());
  auto s = settings();
  s.endpoints = {secure.url("/download/latest.json")};
  const Updater updater = std::get<Updater>(Updater::obtain(s));
  const auto checked = updater.check();
  ASSERT_TRUE(std::holds_alternative<std::string>(checked));
  EXPECT_TRUE(std::get<std::string>(checked).starts_with("Could not fetch the update manifest: "))
      << std::get<std::string>(checked);
  const auto before = snapshot(root_);
  const auto installed = updater.download_and_install({"1.0.22", std::nullopt, secure.url(package), signature});
  ASSERT_TRUE(std::holds_alternative<std::string>(installed));
  EXPECT_TRUE(std::get<std::string>(installed).starts_with("Download failed: ")) << std::get<std::string>(installed);
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_EQ(secure.records().size(), 2u);
  EXPECT_TRUE(plain.records().empty());
}

TEST_F(UpdateInstall, ANonWritableInstallFolderFailsWithNothingChanged) {
  publish();
  fs::permissions(root_, fs::perms(0755));
  const auto before = snapshot(root_);
  // Run as an unprivileged user, for whom the folders made here are read-only.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const Updater updater = std::get<Updater>(Updater::obtain(settings()));
  auto offer = std::get<std::optional<UpdateOffer>>(updater.check());
  ASSERT_TRUE(offer);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto result = updater.download_and_install(*offer);
    const std::string text = std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "installed";
    (void)::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(text, "The install folder " + root_.string() + " is not writable: Permission denied");
  EXPECT_EQ(snapshot(root_), before);
}

TEST(UpdateLayout, TheInstallRootIsFoundAboveTheRunningVersion) {
  auto found = locate_install("/opt/airgauge/versions/1.0.21/lib/airgauge/airgauge");
  ASSERT_TRUE(std::holds_alternative<InstallLayout>(found));
  const auto& layout = std::get<InstallLayout>(found);
  EXPECT_EQ(layout.root, "/opt/airgauge");
  EXPECT_EQ(layout.running_tree, "/opt/airgauge/versions/1.0.21");
  EXPECT_EQ(layout.program_rel, "lib/airgauge/airgauge");
  EXPECT_TRUE(std::holds_alternative<std::string>(locate_install("/usr/lib/airgauge/airgauge")));
}

TEST(UpdateRestart, TheNewProgramStartsOnlyAfterTheOldProcessHasEnded) {
  TempDir dir;
  const fs::path marker = dir.path() / "marker";
  const fs::path program = dir.path() / "new-version";
  spit(program, "#!/bin/sh\necho started >> " + sh_quote(marker.string()) + "\n");
  fs::permissions(program, fs::perms(0755));
  const pid_t old = ::fork();
  if (old == 0) {
    if (start_after_exit(program)) ::_exit(1);
    ::usleep(300 * 1000);
    FILE* f = std::fopen(marker.c_str(), "a");
    std::fputs("old process ending\n", f);
    std::fclose(f);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(old, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < 200 && slurp(marker).find("started") == std::string::npos; ++i) ::usleep(20 * 1000);
  EXPECT_EQ(slurp(marker), "old process ending\nstarted\n");
}
