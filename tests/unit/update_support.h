#pragma once
// Fixtures of the update tests: the local HTTPS server (tests/e2e/update_server.py, a certificate made
// for the run and trusted only through the test CA setting), Debian's minisign for keys and
// signatures, and a tar writer for hand-made archives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "build_config.h"
#include "test_env.h"
#include "platform/http.h"
#include "update/update_commands.h"

namespace airgauge::testing {

// The test authority and the report sender are the process's; a test that sets one gives it back.
inline const bool kUpdateStateRestored = (ProcessState::restore_after_each_test([] {
  set_test_ca_file("");
  set_test_system_store_file("");
  set_event_report_sender(nullptr);
}), true);

inline std::filesystem::path source_dir() {
  const char* s = std::getenv("AIRGAUGE_SOURCE_DIR");
  return s ? s : build::kSourceDir;
}

inline std::filesystem::path binary_dir() {
  const char* b = std::getenv("AIRGAUGE_BINARY_DIR");
  return b ? b : build::kBinaryDir;
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Proxies that would swallow every request if the client honoured them.
class DeadProxies {
 public:
  DeadProxies()
      : https_("HTTPS_PROXY", "http://127.0.0.1:9"), lower_("https_proxy", "http://127.0.0.1:9"),
        all_("ALL_PROXY", "http://127.0.0.1:9") {}

 private:
  ScopedEnv https_, lower_, all_;
};

class LocalHttpsServer {
 public:
  LocalHttpsServer() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that failed on the way
      const std::string script = (source_dir() / "tests" / "e2e" / "update_server.py").string();
      ::execlp("python3", "python3", script.c_str(), dir_.path().c_str(), nullptr);
      ::_exit(127);
    }
    const auto port_file = dir_.path() / "port";
    // Python's start can take many seconds on a loaded machine.
    for (int i = 0; i < 2400 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string port = slurp(port_file);
    if (port.empty()) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error("the local HTTPS server did not start");
    }
    port_ = std::stoi(port);
    set_test_ca_file((dir_.path() / "cert.pem").string());
  }
  ~LocalHttpsServer() {
    set_test_ca_file("");
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // endless: answered 200 with no length, the bytes followed by more without end.
  void put(const std::string& path, const std::string& bytes, int status = 0, bool endless = false) const {
    const auto local = dir_.path() / "www" / path.substr(1);
    std::filesystem::create_directories(local.parent_path());
    spit(local, bytes);
    std::error_code ec;
    std::filesystem::remove(local.string() + ".status", ec);
    std::filesystem::remove(local.string() + ".endless", ec);
    if (status) spit(local.string() + ".status", std::to_string(status));
    if (endless) spit(local.string() + ".endless", "");
  }
  // The server's certificate and key, which the test authority vouches for.
  std::vector<std::string> tls() const {
    return {(dir_.path() / "cert.pem").string(), (dir_.path() / "key.pem").string()};
  }
  void remove(const std::string& path) const {
    std::error_code ec;
    std::filesystem::remove(dir_.path() / "www" / path.substr(1), ec);
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::string all = slurp(dir_.path() / "requests.jsonl");
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      out.push_back(nlohmann::json::parse(all.substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }
  // The header's value in a recorded request, or nothing.
  static std::optional<std::string> header(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
      std::string k = h[0];
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return h[1].get<std::string>();
    }
    return std::nullopt;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A minisign key pair made with the real tool, no password.
struct MinisignKey {
  explicit MinisignKey(const std::filesystem::path& dir, const std::string& name)
      : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    EXPECT_EQ(run("minisign -G -W -p " + sh_quote(pub.string()) + " -s " + sh_quote(sec.string()) + " >/dev/null"), 0);
  }
  // The key line as a build setting holds it.
  std::string key_line() const {
    std::string text = slurp(pub);
    auto nl = text.find('\n');
    std::string line = text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // Signs file; legacy gives the pure "Ed" form, otherwise the prehashed "ED"; a trusted comment of
  // our own replaces minisign's.
  std::string sign(const std::filesystem::path& file, bool legacy = false, const std::string& comment = "") const {
    const std::string sig = file.string() + ".minisig";
    std::string cmd = "minisign -S -s " + sh_quote(sec.string()) + " -m " + sh_quote(file.string()) + " -x " +
                      sh_quote(sig) + (legacy ? " -l" : "");
    if (!comment.empty()) cmd += " -t " + sh_quote(comment);
    EXPECT_EQ(run(cmd + " >/dev/null"), 0);
    return slurp(sig);
  }
  std::filesystem::path pub, sec;
};

// ustar archives made by hand, so that entries tar itself would refuse to write can be tested.
class TarWriter {
 public:
  void entry(const std::string& name, char type, const std::string& data = "", const std::string& link = "",
             unsigned mode = 0644) {
    std::string h(512, '\0');
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 100), h.begin());
    octal(h, 100, 8, mode);
    octal(h, 108, 8, 0);
    octal(h, 116, 8, 0);
    octal(h, 124, 12, type == '0' ? data.size() : (type == 'x' || type == 'L' ? data.size() : 0));
    octal(h, 136, 12, 0);
    h[156] = type;
    std::copy_n(link.begin(), std::min<size_t>(link.size(), 100), h.begin() + 157);
    std::copy_n("ustar\0" "00", 8, h.begin() + 257);
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    octal(h, 148, 7, sum);
    out_ += h;
    if (type == '0' || type == 'x' || type == 'L') {
      out_ += data;
      out_.append((512 - data.size() % 512) % 512, '\0');
    }
  }
  void pax_path(const std::string& path) {
    std::string rec = " path=" + path + "\n";
    size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) ++len;
    entry("PaxHeader", 'x', std::to_string(len) + rec);
  }
  std::string finish() const { return out_ + std::string(1024, '\0'); }

 private:
  static void octal(std::string& h, size_t at, size_t width, uint64_t value) {
    std::string digits = fmt_octal(value, width - 1);
    std::copy(digits.begin(), digits.end(), h.begin() + static_cast<long>(at));
  }
  static std::string fmt_octal(uint64_t v, size_t width) {
    std::string s(width, '0');
    for (size_t i = width; i-- > 0 && v;) {
      s[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    return s;
  }
  std::string out_;
};

}  // namespace airgauge::testing
