// The upload consent file, its cache, and the consent change as far as it reaches a running capture.
#include <sys/stat.h>

#include "capture_support.h"
#include "store/capture_link.h"
#include "store/consent_change.h"
#include "store/runner_state.h"

namespace airgauge::testing {
namespace {

namespace fs = std::filesystem;

// Drives the upload consent file through read_upload_consent and write_upload_consent in a
// throwaway home folder, then through set_upload_consent with a capture attached. The answer is
// held in a cache that outlives a single test, so the fixture resets it before and after each one,
// and a test that changes the file behind the cache resets it again before it expects a fresh
// read. ConsentChange adds the link to the capture, the runner state and a recorder for drain
// requests, so that a test sees which of them a change reaches.
class Consent : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv h{"HOME", home.path().string()};
  // USERPROFILE would win over HOME as the place of the data folder; with it unset, the file below
  // is the primary one.
  ScopedEnv p{"USERPROFILE", std::nullopt};
  fs::path file = home.path() / ".airgauge" / "windows-app.json";
  void SetUp() override {
    reset_upload_consent_cache();
    fs::create_directories(file.parent_path());
  }
  void TearDown() override { reset_upload_consent_cache(); }
  std::pair<bool, bool> state() {
    auto c = read_upload_consent();
    return {c.auto_upload, c.unanswered};
  }
};

TEST_F(Consent, FileContentsAndWhatTheyMean) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::pair<bool, bool> expected;   // auto_upload, unanswered
    bool warns;
  };
  // A missing file, a missing key and a null all mean on but not answered. Text the strict reader
  // refuses (a second auto_upload, a byte order mark, a byte that is no UTF-8, words after the
  // object) gives off and not answered, so none of the damaged files here turns uploading on.
  const Case cases[] = {
      {std::nullopt, {true, true}, false},
      {"{}", {true, true}, false},
      {R"({"auto_upload": null, "theme": "dark"})", {true, true}, false},
      {R"({"auto_upload": true})", {true, false}, false},
      {" {\"auto_upload\": false}\n", {false, false}, false},
      {R"({"auto_upload": "yes"})", {false, true}, true},
      {R"({"auto_upload": true, "auto_upload": false})", {false, true}, true},
      {"\xEF\xBB\xBF{\"auto_upload\": true}", {false, true}, true},
      {R"([true])", {false, true}, true},
      {"{\"auto_upload\": true} trailing", {false, true}, true},
      {"{\"k\": \"\xff\"}", {false, true}, true},
  };
  for (const auto& c : cases) {
    // Without this the answer of the case before would be returned and the new text not read.
    reset_upload_consent_cache();
    fs::remove(file);
    if (c.text) spit(file, *c.text);
    LogCapture log;
    EXPECT_EQ(state(), c.expected) << c.text.value_or("(no file)");
    const std::string logged = log.text();
    EXPECT_EQ(logged.find("WARN  [UploadConsent]") != std::string::npos, c.warns) << logged;
    if (c.warns) {
      EXPECT_NE(logged.find(" — uploading stays off"), std::string::npos);
    }
    // Cached: the file is not read again.
    spit(file, R"({"auto_upload": true})");
    EXPECT_EQ(state(), c.expected);
  }
}

TEST_F(Consent, AlternateFolderIsReadOnlyWhenThePrimaryFileIsMissing) {
  TempDir profile;
  ScopedEnv up("USERPROFILE", profile.path().string());  // the data folder is now under USERPROFILE
  const fs::path primary = profile.path() / ".airgauge" / "windows-app.json";
  spit(file, R"({"auto_upload": false, "from": "alternate"})");
  EXPECT_EQ(state(), (std::pair{false, false}));

  // The key "from" exists only in the alternate file, so finding it in the primary one shows that
  // this first write starts from the alternate's content.
  ASSERT_EQ(write_upload_consent(true), std::nullopt);
  EXPECT_EQ(slurp(primary), "{\n  \"auto_upload\": true,\n  \"from\": \"alternate\"\n}");
  EXPECT_EQ(slurp(file), R"({"auto_upload": false, "from": "alternate"})") << "the alternate file is never written";

  // A primary file that cannot be read is not replaced by the alternate one.
  reset_upload_consent_cache();
  fs::remove(primary);
  fs::create_directory(primary);
  LogCapture log;
  // The alternate file still holds an answered false, which would give {false, false}; unanswered
  // being true shows it was not consulted.
  EXPECT_EQ(state(), (std::pair{false, true}));
  EXPECT_NE(log.text().find("read " + primary.string() + ": Is a directory (os error 21) — uploading stays off"),
            std::string::npos)
      << log.text();
}

TEST_F(Consent, WriteKeepsOtherKeysAndUpdatesTheCache) {
  spit(file, R"({"zeta": {"b": 1, "a": [true]}, "auto_upload": false, "alpha": 2})");
  EXPECT_EQ(state(), (std::pair{false, false}));
  ASSERT_EQ(write_upload_consent(true), std::nullopt);
  // auto_upload comes first although alpha sorts before it; the other keys follow sorted at each
  // level, so zeta's a precedes its b.
  EXPECT_EQ(slurp(file),
            "{\n  \"auto_upload\": true,\n  \"alpha\": 2,\n  \"zeta\": {\n    \"a\": [\n      true\n    ],\n    \"b\": 1\n  }\n}");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(home.path() / ".airgauge" / "windows-app.json.tmp"));
  EXPECT_EQ(state(), (std::pair{true, false}));

  // An unreadable file is overwritten with the answer alone.
  spit(file, "{broken");
  LogCapture log;
  // The cache still holds a good answer, yet the warning appears: a write reads the file afresh to
  // carry its other keys over.
  ASSERT_EQ(write_upload_consent(false), std::nullopt);
  EXPECT_EQ(slurp(file), "{\n  \"auto_upload\": false\n}");
  EXPECT_NE(log.text().find(" — overwriting with the user's answer"), std::string::npos);
}

TEST_F(Consent, WrittenFileIsForTheUserAlone) {
  const fs::path tmp = home.path() / ".airgauge" / "windows-app.json.tmp";
  for (bool leftover : {false, true}) {
    if (leftover) {
      // A leftover with wider rights must not lend its mode to the finished file.
      spit(tmp, "stale");
      fs::permissions(tmp, fs::perms(0644));
    }
    // Under mask 022 a file made with the usual 0666 comes out as 0644, so 0600 has to come from
    // the code under test; a stricter mask from the shell could hide the difference.
    const mode_t old_mask = ::umask(022);
    auto error = write_upload_consent(leftover);
    ::umask(old_mask);
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600)) << "leftover " << leftover;
  }
}

TEST_F(Consent, FailedWritesLeaveTheCacheAlone) {
  // The data folder cannot be created: its parent is a file.
  TempDir other;
  spit(other.path() / "home-file", "");
  ScopedEnv bad("HOME", (other.path() / "home-file").string());
  auto error = write_upload_consent(false);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "create " + (other.path() / "home-file" / ".airgauge").string() + ": Not a directory (os error 20)");
  // A write that had cached its answer before failing would give {false, false} here.
  EXPECT_EQ(state(), (std::pair{true, true})) << "still not loaded: the next read finds no file";

  ScopedEnv none("HOME", std::nullopt);
  reset_upload_consent_cache();
  EXPECT_EQ(write_upload_consent(true), "Could not determine home directory");
}

TEST_F(Consent, TheFileIsReplacedWholeOnlyWhenTheWriteSucceeds) {
  spit(file, R"({"auto_upload": false, "keep": 1})");
  const auto inode_of = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t before = inode_of();
  // The temporary file cannot be made: a folder with something in it stands in its place.
  const fs::path tmp = home.path() / ".airgauge" / "windows-app.json.tmp";
  fs::create_directories(tmp / "occupied");
  auto error = write_upload_consent(true);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("write " + tmp.string() + ": ")) << *error;
  EXPECT_EQ(slurp(file), R"({"auto_upload": false, "keep": 1})");
  EXPECT_EQ(inode_of(), before);

  fs::remove_all(tmp);
  ASSERT_EQ(write_upload_consent(true), std::nullopt);
  EXPECT_EQ(slurp(file), "{\n  \"auto_upload\": true,\n  \"keep\": 1\n}");
  // The old file still exists while its successor is written, so the two cannot share an inode
  // number by reuse.
  EXPECT_NE(inode_of(), before) << "written beside and renamed over, never rewritten in place";
}

TEST_F(Consent, RenameFailureRemovesTheTemporaryFile) {
  fs::create_directories(file / "occupied");  // a non-empty folder where the file should be
  // The folder cannot be read as the old settings either, yet that does not stop the write; the
  // error comes from the last step, the rename.
  auto error = write_upload_consent(true);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("rename into " + file.string() + ": ")) << *error;
  EXPECT_FALSE(fs::exists(home.path() / ".airgauge" / "windows-app.json.tmp"));
}

// set_upload_consent as far as a running capture and the seam for the marker drain.
class ConsentChange : public Consent {
 protected:
  std::shared_ptr<CaptureState> capture = new_capture_state();
  CaptureLink link{[this](bool on) { return send_autoupload_to_capture(*capture, on); },
                   [this] { return capture->running.load(); }};
  UploadRunnerState runner;
  std::vector<std::pair<std::string, bool>> drains;
  MarkerDrainRequester drain = [this](const std::string& reason, bool on) { drains.emplace_back(reason, on); };
  json change(bool enabled) {
    auto r = run(set_upload_consent(enabled, link, runner, drain));
    // A string is the failure text. A result is turned into plain json, whose equality does not
    // depend on the order of keys.
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    return json(std::get<nlohmann::ordered_json>(r));
  }
};

TEST_F(ConsentChange, FirstAnswerOnIsNoChange) {
  // On is already the default for an unanswered file, so only unanswered changes, from true to
  // false, and no drain is due.
  EXPECT_EQ(change(true), json::parse(R"({"upload_in_flight":false})"));
  EXPECT_TRUE(drains.empty());
  EXPECT_EQ(state(), (std::pair{true, false}));
}

TEST_F(ConsentChange, TurningOffReachesTheRunningCaptureAndAsksForADrain) {
  TestHost t;
  FakeTool tool(script({step("out", R"({"event":"info"})"), step("wait_stop", 20)}));
  ASSERT_EQ(run(launch_capture(capture, CaptureConfig{}, t.host)), std::nullopt);
  EXPECT_EQ(change(false), json::parse(R"({"upload_in_flight":false})"));
  EXPECT_TRUE(eventually([&] { return tool.stdin_bytes() == "AUTOUPLOAD OFF\n"; })) << tool.stdin_bytes();
  EXPECT_EQ(drains, (std::vector<std::pair<std::string, bool>>{{"auto-upload-toggle", false}}));
  EXPECT_EQ(run(stop_capture(capture, t.host)), std::nullopt);
  EXPECT_TRUE(t.sink->wait_ended());
}

TEST_F(ConsentChange, TurningOffDuringASweepSaysSoEvenWithoutChange) {
  runner.running.store(true);
  for (int i = 0; i < 2; ++i) {
    LogCapture log;
    // The second round turns off what is already off: the reply and the log line stay, while the
    // drain list does not grow.
    EXPECT_EQ(change(false), json::parse(R"({"upload_in_flight":true})"));
    EXPECT_NE(log.text().find(
                  "INFO  [UploadConsent] uploading turned off mid-sweep; the running sweep will finish its queued captures"),
              std::string::npos);
  }
  EXPECT_EQ(drains.size(), 1u) << "only the first call changed the setting";
}

TEST_F(ConsentChange, WriteFailureChangesNothing) {
  TempDir other;
  spit(other.path() / "f", "");
  ScopedEnv bad("HOME", (other.path() / "f").string());
  const json r = change(false);
  ASSERT_TRUE(r.is_string());
  EXPECT_TRUE(r.get<std::string>().starts_with("create ")) << r;
  EXPECT_TRUE(drains.empty());
}

}  // namespace
}  // namespace airgauge::testing
