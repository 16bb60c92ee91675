// Reading and deleting single capture files: the containment test, the companion file and the
// registry rewrite under the capture tool's lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "store/capture_files.h"
#include "test_env.h"

namespace airgauge::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class CaptureFiles : public ::testing::Test {
 protected:
  TempDir root;
  fs::path folder = root.path() / "captures";
  std::optional<ScopedEnv> dir;

  void SetUp() override {
    fs::create_directories(folder / "sub");
    fs::create_directories(root.path() / "captures-old");
    spit(folder / "wifi_capture_20240131T142501Z.csv", "timestamp_utc,measurement_type\n");
    spit(folder / "sub" / "inner.csv", "inner");
    spit(root.path() / "secret.txt", "secret");
    spit(root.path() / "captures-old" / "x.csv", "sibling");
    fs::create_symlink(root.path() / "secret.txt", folder / "link_out.csv");
    fs::create_symlink(folder / "sub" / "inner.csv", folder / "link_in.csv");
    dir.emplace("AIRGAUGE_CAPTURES_DIR", folder.string());
  }

  std::string read(const std::string& file) {
    auto r = read_capture(file);
    return r.index() == 0 ? std::get<0>(r) : "error: " + std::get<1>(r);
  }
  std::string del(const std::string& file) { return delete_capture(file).value_or("ok"); }
};

TEST_F(CaptureFiles, ContainmentIsStrictAndByPathComponent) {
  const std::string missing = "File not found: No such file or directory (os error 2)";
  const std::string read_denied = "error: Access denied: path outside captures directory";
  struct Case {
    std::string file;
    std::string read;  // what read_capture gives; delete_capture gives the same refusal as "Access denied"
  } cases[] = {
      {"wifi_capture_20240131T142501Z.csv", "timestamp_utc,measurement_type\n"},
      {"sub/inner.csv", "inner"},
      {"sub/../sub/./inner.csv", "inner"},
      {"link_in.csv", "inner"},
      {(folder / "sub" / "inner.csv").string(), "inner"},
      {"../secret.txt", read_denied},
      {(root.path() / "secret.txt").string(), read_denied},
      {"../captures-old/x.csv", read_denied},
      {"link_out.csv", read_denied},
      {"", read_denied},
      {".", read_denied},
      {"sub", read_denied},
      {"..", read_denied},
      {"nothing.csv", "error: " + missing},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.file), c.read) << "`" << c.file << "`";
  for (const auto& c : cases) {
    if (c.read != read_denied) continue;
    EXPECT_EQ(del(c.file), "Access denied") << "`" << c.file << "`";
  }
  EXPECT_EQ(del("nothing.csv"), missing);
  EXPECT_TRUE(fs::exists(root.path() / "secret.txt"));
  EXPECT_TRUE(fs::is_directory(folder / "sub"));
  EXPECT_TRUE(fs::exists(root.path() / "captures-old" / "x.csv"));
}

TEST_F(CaptureFiles, ReadErrors) {
  spit(folder / "latin1.csv", "caf\xe9\n");
  EXPECT_EQ(read("latin1.csv"), "error: Failed to read latin1.csv: stream did not contain valid UTF-8");
  spit(folder / "captures.json", "[]");
  EXPECT_EQ(read("captures.json"), "[]") << "nothing limits the commands to CSV files";
  dir.emplace("AIRGAUGE_CAPTURES_DIR", (root.path() / "gone").string());
  EXPECT_EQ(read("x.csv"), "error: File not found: No such file or directory (os error 2)");
}

TEST_F(CaptureFiles, DeleteTakesCompanionAndRegistryEntriesAndKeepsTheRestExactly) {
  const std::string name = "wifi_capture_20240131T142501Z.csv";
  spit(folder / "wifi_capture_20240131T142501Z_throughput_raw.csv", "raw");
  spit(folder / "captures.json", R"([
  {"file": "wifi_capture_20240131T142501Z.csv", "location": "A"},
  "a bare string",
  {"z": 1, "file": 42, "a": [true, null, 1.5, {"y": "é", "b": "\u0001"}]},
  {"network_type": "no file"},
  {"location": "B", "file": "wifi_capture_20240131T142501Z.csv"},
  {"file": "wifi_capture_20240131T142501Z.CSV", "m": -0.0, "n": 12345678901234567890}
])");
  EXPECT_EQ(del(name), "ok");
  EXPECT_FALSE(fs::exists(folder / name));
  EXPECT_FALSE(fs::exists(folder / "wifi_capture_20240131T142501Z_throughput_raw.csv"));
  EXPECT_EQ(slurp(folder / "captures.json"),
            "[\n"
            "  \"a bare string\",\n"
            "  {\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null,\n"
            "      1.5,\n"
            "      {\n"
            "        \"b\": \"\\u0001\",\n"
            "        \"y\": \"é\"\n"
            "      }\n"
            "    ],\n"
            "    \"file\": 42,\n"
            "    \"z\": 1\n"
            "  },\n"
            "  {\n"
            "    \"network_type\": \"no file\"\n"
            "  },\n"
            "  {\n"
            "    \"file\": \"wifi_capture_20240131T142501Z.CSV\",\n"
            "    \"m\": -0.0,\n"
            "    \"n\": 12345678901234567890\n"
            "  }\n"
            "]");
  // The same form as the capture tool's own writer.
  const std::string python = "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])),"
                             " indent=2, sort_keys=True, ensure_ascii=False))' " +
                             (folder / "captures.json").string();
  FILE* p = ::popen(python.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string tool;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) tool.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(tool, slurp(folder / "captures.json"));

  // Deleting without companion or registry still succeeds; a registry that is not an array stays.
  spit(folder / "captures.json", "{\"file\": \"sub/inner.csv\"}\n");
  EXPECT_EQ(del("sub/inner.csv"), "ok");
  EXPECT_EQ(slurp(folder / "captures.json"), "{\"file\": \"sub/inner.csv\"}\n");
  EXPECT_FALSE(fs::exists(folder / "sub" / "inner.csv"));
  // A symlink inside is removed itself, never its target.
  spit(folder / "sub" / "inner.csv", "inner");
  EXPECT_EQ(del("link_in.csv"), "ok");
  EXPECT_FALSE(fs::is_symlink(folder / "link_in.csv"));
  EXPECT_TRUE(fs::exists(folder / "sub" / "inner.csv"));
}

TEST_F(CaptureFiles, RegistryRewriteWaitsForTheToolsLockAndKeepsItsEntry) {
  spit(folder / "captures.json", R"([{"file": "wifi_capture_20240131T142501Z.csv"}])");
  // The capture tool holds the lock and adds an entry before it lets go.
  int fd = ::open((folder / ".captures.json.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread tool([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    spit(folder / "captures.json", R"([{"file": "wifi_capture_20240131T142501Z.csv"}, {"file": "new.csv"}])");
    ::close(fd);
  });
  EXPECT_EQ(del("wifi_capture_20240131T142501Z.csv"), "ok");
  tool.join();
  EXPECT_EQ(slurp(folder / "captures.json"), "[\n  {\n    \"file\": \"new.csv\"\n  }\n]");
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().find("captures.json.tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace airgauge::testing
