#pragma once
// Helpers shared by the unit tests: a temporary folder, scoped environment variables, a temporary
// home for the whole test process and the putting back of process-wide state after every test.
#include <gtest/gtest.h>
#include <regex.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "store/consent.h"

namespace airgauge::testing {

// The sanitizer builds run several times slower than the plain one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A bound on how long a condition may take to come true, stretched for slow, busy machines and the
// sanitizers (AIRGAUGE_TEST_PATIENCE overrides the factor). Only for waits that end as soon as the
// condition holds: a bound that a test expects to run out is a measure, and is never stretched.
inline std::chrono::milliseconds patience(std::chrono::milliseconds bound) {
  static const double factor = [] {
    const char* v = std::getenv("AIRGAUGE_TEST_PATIENCE");
    const double f = v ? std::atof(v) : 0;
    return f > 0 ? f : (kSanitized ? 6.0 : 3.0);
  }();
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(bound.count()) * factor));
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "airgauge-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // A child ending at this moment may write a file in the middle of the removal, which then fails
    // with the folder not empty; the next pass takes what it wrote.
    std::error_code ec;
    for (int pass = 0; pass < 5; ++pass) {
      std::filesystem::remove_all(path_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whether all of `text` matches the POSIX extended regular expression `pattern` (where \d also stands
// for a digit and \n for a line break), and its groups if it does: [0] the whole text, [i] group i.
// Not std::regex: under the sanitizers GCC 12 warns inside libstdc++'s regex compiler, a false positive.
inline std::optional<std::vector<std::string>> match_whole(const std::string& text, const std::string& pattern) {
  std::string ere = "^(";
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() && (pattern[i + 1] == 'd' || pattern[i + 1] == 'n')) {
      ere += pattern[++i] == 'd' ? "[0-9]" : "\n";
    } else {
      ere += pattern[i];
    }
  }
  ere += ")$";
  regex_t re;
  if (::regcomp(&re, ere.c_str(), REG_EXTENDED) != 0) {
    ADD_FAILURE() << "not a regular expression: " << pattern;
    return std::nullopt;
  }
  std::vector<regmatch_t> found(re.re_nsub + 1);
  std::optional<std::vector<std::string>> groups;
  if (::regexec(&re, text.c_str(), found.size(), found.data(), 0) == 0) {
    groups.emplace();
    for (size_t g = 1; g < found.size(); ++g) {
      groups->push_back(found[g].rm_so < 0 ? std::string()
                                           : text.substr(static_cast<size_t>(found[g].rm_so),
                                                         static_cast<size_t>(found[g].rm_eo - found[g].rm_so)));
    }
  }
  ::regfree(&re);
  return groups;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The test process runs with HOME in a temporary folder and USERPROFILE unset, and its process-wide
// log is opened there before the first test, so no test writes to the user's own files and the log
// is in a known place whichever test logs first.
class ProcessHome : public ::testing::Environment {
 public:
  static const std::filesystem::path& path() {
    static TempDir dir;
    return dir.path();
  }
  static std::filesystem::path log_path() { return path() / ".airgauge" / "logs" / "windows-app.log"; }

  void SetUp() override {
    ::setenv("HOME", path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    airgauge::log_info("Test", "unit test process starting");
  }
};

inline ::testing::Environment* const kProcessHome = ::testing::AddGlobalTestEnvironment(new ProcessHome);

// Every test leaves the process as it found it, whether it passes, fails or returns early: what it
// added to the process's home (and its data folder) is removed after it, the consent cache goes back
// to not loaded, and so does every piece of state a support header registers here. Otherwise a test
// that, say, stores the consent "off" changes what every later test in the process sends.
class ProcessState : public ::testing::EmptyTestEventListener {
 public:
  // `restore` puts one piece of process-wide state back to the test process's own; run after every test.
  static void restore_after_each_test(std::function<void()> restore) {
    std::lock_guard l(mutex());
    restorers().push_back(std::move(restore));
  }

  void OnTestStart(const ::testing::TestInfo&) override { before_ = entries(); }

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    for (const auto& p : entries()) {
      if (!before_.contains(p)) std::filesystem::remove_all(p, ec);
    }
    airgauge::reset_upload_consent_cache();
    std::lock_guard l(mutex());
    for (const auto& restore : restorers()) restore();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::function<void()>>& restorers() {
    static std::vector<std::function<void()>> r;
    return r;
  }
  // The entries of the home and of its data folder, where the program keeps its files.
  static std::set<std::filesystem::path> entries() {
    std::set<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& folder : {ProcessHome::path(), ProcessHome::path() / ".airgauge"}) {
      for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
           it.increment(ec)) {
        out.insert(it->path());
      }
      ec.clear();
    }
    return out;
  }

  std::set<std::filesystem::path> before_;
};

inline const bool kProcessStateRestored =
    (::testing::UnitTest::GetInstance()->listeners().Append(new ProcessState), true);

// What the process-wide log received after this object was made.
class LogCapture {
 public:
  LogCapture() : start_(slurp(ProcessHome::log_path()).size()) {}
  std::string text() const {
    log_flush();  // entries still queued for the log's writer thread
    std::string all = slurp(ProcessHome::log_path());
    return all.size() >= start_ ? all.substr(start_) : all;
  }

 private:
  size_t start_;
};

}  // namespace airgauge::testing
