#pragma once
// Helpers for the upload tests: the recording HTTP server, the real management tool on the
// private runtime, and small shell-script stand-ins for the interpreter.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "build_config.h"
#include "capture_support.h"
#include "capture/python_runtime.h"
#include "platform/process.h"
#include "store/child_lines.h"
#include "store/runner_state.h"

namespace airgauge::testing {

// The shell installs the management tool's runtime at start-up; the tests do the same.
inline void ensure_tool_runtime() {
  static const bool installed = [] {
    set_tool_runtime_resolver([]() -> std::variant<ToolRuntime, std::string> {
      auto runtime = resolve_python_runtime();
      if (auto* e = std::get_if<std::string>(&runtime)) return *e;
      const PythonRuntime& rt = std::get<PythonRuntime>(runtime);
      return ToolRuntime{rt.python, child_environment(rt), child_env_remove()};
    });
    return true;
  }();
  (void)installed;
}

// A runtime that cannot be started: an interpreter path that does not exist.
class MissingPython {
 public:
  MissingPython() : python_("AIRGAUGE_PYTHON", "/nonexistent/python3"), site_("AIRGAUGE_SITE_PACKAGES", "/nonexistent") {
    ensure_tool_runtime();
  }

 private:
  ScopedEnv python_, site_;
};

inline std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    if (c == '=') break;
    const auto pos = chars.find(static_cast<char>(c));
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

inline std::string gunzip(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string("<bad gzip>");
}

struct Recorded {
  std::string method, path;
  json headers;
  std::string body;
  double mono = 0;
  std::string header(const std::string& name) const {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      std::string k = it.key();
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return it.value().get<std::string>();
    }
    return {};
  }
};

// A script of tests/http_fixture/ that prints "PORT <n>" once it listens on 127.0.0.1; killed with the
// object.
class LoopbackFixture {
 public:
  LoopbackFixture(const std::string& script, std::vector<std::string> args) {
    SpawnOptions o;
    o.program = system_python();
    o.args = {(std::filesystem::path(build::kSourceDir) / "tests" / "http_fixture" / script).string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.out = Stdio::Pipe;
    auto spawned = spawn(o);
    child_ = std::get<std::shared_ptr<Child>>(spawned);
    UniqueFd out = child_->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    port_ = std::stoi(line.substr(5));
  }
  ~LoopbackFixture() {
    child_->kill();
    child_->wait_blocking();
  }
  int port() const { return port_; }

 private:
  std::shared_ptr<Child> child_;
  int port_ = 0;
};

// tests/http_fixture/recording_server.py on 127.0.0.1, with a plan the test may change at any time;
// over HTTPS when given a certificate and its key.
class RecordingServer {
 public:
  explicit RecordingServer(const json& plan = json::object(), std::vector<std::string> tls = {})
      : https_(!tls.empty()), server_("recording_server.py", server_args(plan, std::move(tls))) {}
  void set_plan(const json& plan) { spit(dir_.path() / "plan.json", plan.dump()); }
  int port() const { return server_.port(); }
  std::string url(const std::string& path = "") const {
    return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port()) + path;
  }
  std::vector<Recorded> records() const {
    std::vector<Recorded> out;
    std::istringstream in(slurp(dir_.path() / "records.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      json j = json::parse(line);
      out.push_back({j["method"], j["path"], j["headers"], base64_decode(j["body_b64"]), j["mono"]});
    }
    return out;
  }

 private:
  std::vector<std::string> server_args(const json& plan, std::vector<std::string> tls) {
    set_plan(plan);
    std::vector<std::string> args = {(dir_.path() / "plan.json").string(), (dir_.path() / "records.jsonl").string()};
    args.insert(args.end(), tls.begin(), tls.end());
    return args;
  }

  TempDir dir_;
  bool https_;
  LoopbackFixture server_;
};

inline json rule(const std::string& method, const std::string& prefix, std::vector<int> statuses, double delay = 0) {
  return json{{"method", method}, {"prefix", prefix}, {"statuses", statuses}, {"delay_s", delay}};
}
inline json plan(std::initializer_list<json> rules) { return json{{"rules", json(rules)}}; }

// The real management tool: the private runtime's interpreter and the built package.
class RealTool {
 public:
  RealTool()
      : python_("AIRGAUGE_PYTHON", system_python()),
        site_("AIRGAUGE_SITE_PACKAGES", (std::filesystem::path(build::kBinaryDir) / "python-bundle" / "site-packages").string()),
        captures_("AIRGAUGE_CAPTURES_DIR", (dir_.path() / "captures").string()),
        no_bytecode_("PYTHONDONTWRITEBYTECODE", "1"),
        fast_retry_("AIRGAUGE_UPLOAD_RETRY_DELAY_S", "0.05") {
    std::filesystem::create_directories(captures());
    ensure_tool_runtime();
  }
  std::filesystem::path captures() const { return dir_.path() / "captures"; }

 private:
  TempDir dir_;
  ScopedEnv python_, site_, captures_, no_bytecode_, fast_retry_;
};

// An executable shell script standing in for the interpreter.
class ScriptPython {
 public:
  explicit ScriptPython(const std::string& body)
      : python_("AIRGAUGE_PYTHON", (dir_.path() / "python").string()),
        site_("AIRGAUGE_SITE_PACKAGES", dir_.path().string()),
        captures_("AIRGAUGE_CAPTURES_DIR", (dir_.path() / "captures").string()) {
    std::filesystem::create_directories(dir_.path() / "captures");
    spit(dir_.path() / "python", "#!/bin/sh\n" + body + "\n");
    ::chmod((dir_.path() / "python").c_str(), 0755);
    ensure_tool_runtime();
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv python_, site_, captures_;
};

inline bool runner_idle(const std::shared_ptr<MarkerRunnerState>& state) {
  std::lock_guard l(state->mutex);
  return !state->inner.running && !state->inner.pending;
}

// The process's data folder (the tests' temporary HOME).
inline std::filesystem::path data_folder() { return ProcessHome::path() / ".airgauge"; }

inline void write_r2(const std::string& url, const std::string& token = "test-token-xyz") {
  std::filesystem::create_directories(data_folder());
  spit(data_folder() / "r2.json",
       json{{"upload_url", url}, {"upload_token", token}, {"uploader_id", "0123456789abcdef0123456789abcdef"}}.dump());
}

inline void remove_data(const char* name) {
  std::error_code ec;
  std::filesystem::remove_all(data_folder() / name, ec);
}

}  // namespace airgauge::testing
