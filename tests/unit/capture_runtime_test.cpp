// Finding the private runtime, the children's PATH, and the runtime check's outcomes.
#include <sys/stat.h>

#include "capture/python_runtime.h"
#include "capture_support.h"

#include <fmt/format.h>

#include <future>
#include <map>

namespace airgauge::testing {
namespace {

namespace fs = std::filesystem;

class RuntimeResolution : public ::testing::Test {
 protected:
  ScopedEnv python{"AIRGAUGE_PYTHON", std::nullopt};
  ScopedEnv site{"AIRGAUGE_SITE_PACKAGES", std::nullopt};
  TempDir resources, fallback;

  fs::path runtime_dir(const fs::path& base) { return base / "python-bundle" / "runtime"; }
  // An interpreter folder with (or without) bin/python3.
  fs::path interpreter(const fs::path& base, const std::string& name, bool with_python = true) {
    fs::path dir = runtime_dir(base) / name;
    fs::create_directories(dir / "bin");
    if (with_python) spit(dir / "bin" / "python3", "");
    return dir;
  }
  void site_packages(const fs::path& base) { fs::create_directories(base / "python-bundle" / "site-packages"); }
  RuntimeLocations where(bool with_fallback = false) {
    RuntimeLocations w;
    w.resource_dir = resources.path();
    if (with_fallback) w.fallback_dir = fallback.path();
    return w;
  }
  std::string error(const RuntimeLocations& w) {
    auto r = resolve_python_runtime(w);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("(resolved)");
  }
  PythonRuntime resolved(const RuntimeLocations& w) {
    auto r = resolve_python_runtime(w);
    if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
    return std::holds_alternative<PythonRuntime>(r) ? std::get<PythonRuntime>(r) : PythonRuntime{};
  }
};

TEST_F(RuntimeResolution, OverridesActOnlyAsAPairAndAreNotChecked) {
  {
    ScopedEnv p("AIRGAUGE_PYTHON", "/does/not/exist/python");
    ScopedEnv s("AIRGAUGE_SITE_PACKAGES", "");
    auto rt = resolved(where());
    EXPECT_EQ(rt.python, "/does/not/exist/python");
    EXPECT_EQ(rt.site_packages, "");
    EXPECT_EQ(rt.searched, "");
  }
  ScopedEnv p("AIRGAUGE_PYTHON", "/does/not/exist/python");
  EXPECT_EQ(error(where()), "python-bundle/runtime not found at " + runtime_dir(resources.path()).string());
}

TEST_F(RuntimeResolution, LongestCpythonFolderWins) {
  interpreter(resources.path(), "cpython-3.12.9");
  const fs::path longest = interpreter(resources.path(), "cpython-3.12.10");
  site_packages(resources.path());
  auto rt = resolved(where());
  EXPECT_EQ(rt.python, longest / "bin" / "python3");
  EXPECT_EQ(rt.site_packages, resources.path() / "python-bundle" / "site-packages");
  EXPECT_EQ(rt.searched, runtime_dir(resources.path()));
}

TEST_F(RuntimeResolution, EqualLengthsKeepTheListingOrder) {
  interpreter(resources.path(), "cpython-3.11.2");
  interpreter(resources.path(), "cpython-3.11.7");
  site_packages(resources.path());
  std::error_code ec;
  auto listed = find_cpython_dirs(runtime_dir(resources.path()), ec);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(resolved(where()).python, listed[0] / "bin" / "python3");
}

TEST_F(RuntimeResolution, WhatDoesNotQualify) {
  site_packages(resources.path());
  const fs::path good = interpreter(fallback.path(), "cpython-3.12.1");
  interpreter(resources.path(), "CPython-3.12");
  spit(runtime_dir(resources.path()) / "cpython-file", "");
  fs::create_directory_symlink(good, runtime_dir(resources.path()) / "cpython-link-to-a-good-one");
  EXPECT_EQ(error(where()), "No cpython-* install under " + runtime_dir(resources.path()).string());
}

TEST_F(RuntimeResolution, OnlyTheLongestCandidateIsTried) {
  interpreter(resources.path(), "cpython-3.12.9");
  const fs::path longest = interpreter(resources.path(), "cpython-3.12.10", false);
  site_packages(resources.path());
  EXPECT_EQ(error(where()), "Python launcher missing under " + longest.string());
}

TEST_F(RuntimeResolution, MissingFoldersAndTheFallback) {
  interpreter(resources.path(), "cpython-3.12.1");
  // site-packages missing everywhere, though the interpreter exists.
  EXPECT_EQ(error(where(true)), "python-bundle/site-packages not found at " +
                                    (resources.path() / "python-bundle" / "site-packages").string() + " or " +
                                    (fallback.path() / "python-bundle" / "site-packages").string());
  // The fallback supplies what the resource folder lacks.
  site_packages(fallback.path());
  EXPECT_EQ(resolved(where(true)).site_packages, fallback.path() / "python-bundle" / "site-packages");
  // A missing runtime folder is reported before site-packages is looked at.
  fs::remove_all(resources.path() / "python-bundle");
  fs::remove_all(fallback.path() / "python-bundle");
  EXPECT_EQ(error(where(true)), "python-bundle/runtime not found at " + runtime_dir(resources.path()).string() +
                                    " or " + runtime_dir(fallback.path()).string());
  RuntimeLocations unresolvable;
  unresolvable.resource_error = "No such file or directory (os error 2)";
  EXPECT_EQ(error(unresolvable), "Could not resolve python-bundle/runtime: No such file or directory (os error 2)");
}

TEST_F(RuntimeResolution, UnreadableRuntimeFolder) {
  if (::geteuid() == 0) {
    // Root reads any folder: make the runtime a file instead, which cannot be listed.
    fs::create_directories(resources.path() / "python-bundle");
    spit(runtime_dir(resources.path()), "");
  } else {
    interpreter(resources.path(), "cpython-3.12.1");
    ::chmod(runtime_dir(resources.path()).c_str(), 0);
  }
  site_packages(resources.path());
  EXPECT_EQ(error(where()), "Could not read " + runtime_dir(resources.path()).string() + ": " +
                                (::geteuid() == 0 ? "Not a directory (os error 20)" : "Permission denied (os error 13)"));
  ::chmod(runtime_dir(resources.path()).c_str(), 0755);
}

// The build-tree fallback is for development builds only.
TEST(RuntimeLocationsOfTheProgram, FallbackOnlyInDevelopmentBuilds) {
  auto w = default_runtime_locations();
  ASSERT_TRUE(w.resource_dir.has_value());
  EXPECT_EQ(*w.resource_dir, fs::read_symlink("/proc/self/exe").parent_path());
#ifdef AIRGAUGE_DEV_BUILD
  EXPECT_EQ(w.fallback_dir, fs::path(build::kBinaryDir));
#else
  EXPECT_FALSE(w.fallback_dir.has_value());
#endif
}

TEST(ChildPath, NeverAnEmptyComponent) {
  struct Case {
    std::optional<std::string> home, path;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/u", "/usr/bin:/bin", "/home/u/.local/bin:/usr/bin:/bin"},
      {"/home/u", std::nullopt, "/home/u/.local/bin"},
      {"", "/usr/bin", "/usr/bin"},
      {std::nullopt, "::/usr/bin::/bin:", "/usr/bin:/bin"},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv home("HOME", c.home);
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(build_child_path(), c.expected) << c.home.value_or("(unset)") << " " << c.path.value_or("(unset)");
    const auto env = child_environment(PythonRuntime{"/p", "/s", {}});
    const bool has_path = std::any_of(env.begin(), env.end(), [](auto& kv) { return kv.first == "PATH"; });
    EXPECT_EQ(has_path, !c.expected.empty());
    EXPECT_EQ(child_env_remove().empty(), !c.expected.empty());
  }
}

class Bootstrap : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (auto& e : sink->of("bootstrap-progress")) out.push_back(e.payload["phase"]);
    return out;
  }
};

TEST_F(Bootstrap, ImportSucceeds) {
  FakeTool tool(script({}));
  EXPECT_EQ(run(run_bootstrap(sink)), std::nullopt);
  auto events = sink->of("bootstrap-progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, json::parse(R"({"phase":"checking","message":"Verifying bundled runtime..."})"));
  EXPECT_EQ(events[1].payload, json::parse(R"({"phase":"ready","message":"Ready"})"));
}

TEST_F(Bootstrap, BrokenImportsCarryTheInterpretersErrorOutput) {
  FakeTool tool(script({}));
  {
    ScopedEnv mode("FAKE_IMPORT", "fail");
    auto error = run(run_bootstrap(sink));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Bundled Python runtime is broken — please reinstall the app.\n\nTraceback")) << *error;
    EXPECT_TRUE(error->ends_with("No module named 'airgauge_missing_dependency'\n")) << *error;
  }
  {
    ScopedEnv mode("FAKE_IMPORT", "silent_fail");
    EXPECT_EQ(run(run_bootstrap(sink)), "Bundled Python runtime is broken — please reinstall the app.\n\n");
  }
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "checking"}));
}

TEST_F(Bootstrap, HangingImportIsEndedAtTheLimit) {
  FakeTool tool(script({}));
  ScopedEnv mode("FAKE_IMPORT", "hang");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(run_bootstrap(sink, 1500ms)),
            "Bundled Python took too long to respond (>15s). Try restarting the app, or reinstall if the problem "
            "persists.");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(phases(), std::vector<std::string>{"checking"});
  // The interpreter is gone.
  ASSERT_TRUE(fs::exists(tool.dir() / "import_pid"));
  const pid_t pid = std::stoi(slurp(tool.dir() / "import_pid"));
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
}

// The environment a running process was started with, from /proc.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> env;
  const std::string raw = slurp(fmt::format("/proc/{}/environ", pid));
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    const std::string entry = raw.substr(start, end - start);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return env;
}

std::map<std::string, std::string> own_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

TEST_F(Bootstrap, ImportGetsTheInheritedEnvironmentAndThePythonVariablesOnly) {
  for (const bool begun_at_start : {false, true}) {
    FakeTool tool(script({}));
    ScopedEnv mode("FAKE_IMPORT", "hang");
    ScopedEnv path("PATH", "/usr/bin:/bin");
    ScopedEnv channel("AG_INSTALL_CHANNEL", std::nullopt);
    ScopedEnv unbuffered("PYTHONUNBUFFERED", "0");
    auto expected = own_environment();
    expected["PYTHONPATH"] = (std::filesystem::path(build::kSourceDir) / "tests" / "fake_tool").string();
    expected["PYTHONUNBUFFERED"] = "1";
    expected["PYTHONUTF8"] = "1";

    if (begun_at_start) start_runtime_check();
    auto check = std::async(std::launch::async, [this] { return run(run_bootstrap(sink, 60s)); });
    ASSERT_TRUE(eventually([&] { return fs::exists(tool.dir() / "import_pid"); }, 30s));
    const pid_t pid = std::stoi(slurp(tool.dir() / "import_pid"));
    const auto env = environment_of(pid);
    EXPECT_EQ(env, expected) << (begun_at_start ? "begun at start" : "begun by the call");
    EXPECT_EQ(env.at("PATH"), "/usr/bin:/bin") << "no PATH of the runtime's children";
    EXPECT_EQ(env.count("AG_INSTALL_CHANNEL"), 0u);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(check.get()->starts_with("Bundled Python runtime is broken"));
  }
}

TEST_F(Bootstrap, TheFirstRunAnswersFromTheCheckBegunAtStartAndARetryChecksAfresh) {
  struct Case {
    std::optional<std::string> mode_at_start;  // FAKE_IMPORT when the check began
    bool ended_first;                          // the check had ended before the first run
    std::optional<std::string> first, retry;   // the answers of the first run and of the next
  };
  const std::string broken = "Bundled Python runtime is broken — please reinstall the app.\n\n";
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, std::nullopt},
      {"silent_fail", false, broken, std::nullopt},
      {std::nullopt, true, std::nullopt, std::nullopt},
      {"silent_fail", true, broken, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeTool tool(script({}));
    {
      ScopedEnv mode("FAKE_IMPORT", c.mode_at_start);
      start_runtime_check();
    }
    if (c.ended_first) {
      ASSERT_TRUE(eventually([] { return runtime_check_ended(); }, 30s));
    }
    EXPECT_EQ(run(run_bootstrap(sink)), c.first) << c.mode_at_start.value_or("(works)");
    EXPECT_EQ(run(run_bootstrap(sink)), c.retry) << c.mode_at_start.value_or("(works)");
  }
  {
    ScopedEnv p("AIRGAUGE_PYTHON", "/nonexistent/python3");
    ScopedEnv s("AIRGAUGE_SITE_PACKAGES", "/nonexistent");
    start_runtime_check();
  }
  FakeTool tool(script({}));
  EXPECT_EQ(run(run_bootstrap(sink)), "Interpreter: /nonexistent/python3\nNamed by AIRGAUGE_PYTHON\n\n"
                                      "Failed to launch bundled Python: No such file or directory (os error 2)");
  EXPECT_EQ(run(run_bootstrap(sink)), std::nullopt);
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "ready", "checking", "ready", "checking", "checking",
                                                "ready", "checking", "ready", "checking", "ready", "checking",
                                                "checking", "ready", "checking", "checking", "ready"}));
  EXPECT_FALSE(runtime_check_ended()) << "every check begun at start was taken";
}

TEST_F(Bootstrap, AHangingImportBegunAtStartIsEndedAtTheLimitCountedFromTheRun) {
  FakeTool tool(script({}));
  ScopedEnv mode("FAKE_IMPORT", "hang");
  start_runtime_check();
  ASSERT_TRUE(eventually([&] { return fs::exists(tool.dir() / "import_pid"); }, 30s));
  const pid_t pid = std::stoi(slurp(tool.dir() / "import_pid"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(run_bootstrap(sink, 1500ms)),
            "Bundled Python took too long to respond (>15s). Try restarting the app, or reinstall if the problem "
            "persists.");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
}

TEST_F(Bootstrap, RuntimeOrLaunchFailures) {
  {
    ScopedEnv p("AIRGAUGE_PYTHON", "/nonexistent/python3");
    ScopedEnv s("AIRGAUGE_SITE_PACKAGES", "/nonexistent");
    EXPECT_EQ(run(run_bootstrap(sink)),
              "Interpreter: /nonexistent/python3\nNamed by AIRGAUGE_PYTHON\n\n"
              "Failed to launch bundled Python: No such file or directory (os error 2)");
  }
  EXPECT_EQ(phases(), std::vector<std::string>{"checking"});
}

}  // namespace
}  // namespace airgauge::testing
