#include <gtest/gtest.h>
#include <sys/stat.h>

#include "diagnostics/reports.h"
#include "update/package_unpack.h"
#include "update_support.h"

using namespace airgauge;
using namespace airgauge::testing;
namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  char type;
  std::string data_or_link = "";
};

std::optional<std::string> unpack(const TempDir& dir, const std::vector<Entry>& entries, bool compress = true) {
  TarWriter tar;
  for (const auto& e : entries) {
    if (e.type == '2' || e.type == '1') tar.entry(e.name, e.type, "", e.data_or_link);
    else tar.entry(e.name, e.type, e.data_or_link, "", e.type == '5' ? 0755 : 0644);
  }
  const std::string bytes = compress ? *gzip_bytes(tar.finish()) : tar.finish();
  spit(dir.path() / "p.tar.gz", bytes);
  return unpack_package(dir.path() / "p.tar.gz", dir.path() / "tree");
}

}  // namespace

TEST(PackageUnpack, RefusesEveryEntryThatCouldReachOutsideTheTree) {
  TempDir outside;
  const std::string escape = (outside.path() / "escaped").string();
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
  };
  const Case cases[] = {
      {"absolute path", {{escape, '0', "x"}}, "unsafe entry in the package: " + escape + " (absolute path)"},
      {"dot-dot", {{"lib/../../escaped", '0', "x"}}, "unsafe entry in the package: lib/../../escaped (path leaves the package)"},
      {"absolute link", {{"lib/etc", '2', "/etc"}}, "unsafe entry in the package: lib/etc (link to /etc leaves the package)"},
      {"link climbing out", {{"lib/up", '2', "../../x"}}, "unsafe entry in the package: lib/up (link to ../../x leaves the package)"},
      {"link out through a link",
       {{"here", '2', "."}, {"out", '2', "here/../escaped"}},
       "unsafe entry in the package: out (link leaves the package)"},
      {"file written through a link",
       {{"sub/", '5'}, {"alias", '2', "sub"}, {"alias/f", '0', "x"}},
       "unsafe entry in the package: alias/f (path passes through a link)"},
      {"character device", {{"dev/null", '3'}}, "unsafe entry in the package: dev/null (device file)"},
      {"block device", {{"dev/sda", '4'}}, "unsafe entry in the package: dev/sda (device file)"},
      {"fifo", {{"pipe", '6'}}, "unsafe entry in the package: pipe (FIFO)"},
      {"hard link", {{"a", '0', "x"}, {"b", '1', "/etc/shadow"}}, "unsafe entry in the package: b (hard link)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(unpack(dir, c.entries), c.error) << c.what;
    EXPECT_FALSE(fs::exists(outside.path() / "escaped")) << c.what;
  }
}

TEST(PackageUnpack, UnpacksFoldersFilesLinksAndLongNames) {
  TempDir dir;
  const std::string long_name = "lib/airgauge/" + std::string(120, 'n') + ".py";
  TarWriter tar;
  tar.entry("./", '5', "", "", 0755);
  tar.entry("./lib/airgauge/", '5', "", "", 0755);
  tar.entry("./lib/airgauge/airgauge", '0', "#!/bin/sh\n", "", 04755);
  tar.entry("./bin/", '5', "", "", 0755);
  tar.entry("./bin/airgauge", '2', "", "../lib/airgauge/airgauge");
  tar.pax_path(long_name);
  tar.entry("ignored-short-name", '0', "long");
  tar.entry("././/share//doc", '0', "doc", "", 0600);
  spit(dir.path() / "p.tar.gz", *gzip_bytes(tar.finish()));
  const fs::path tree = dir.path() / "tree";
  ASSERT_EQ(unpack_package(dir.path() / "p.tar.gz", tree), std::nullopt);

  struct stat st{};
  ASSERT_EQ(::stat((tree / "lib/airgauge/airgauge").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bits dropped, the rest kept";
  EXPECT_EQ(fs::read_symlink(tree / "bin/airgauge"), "../lib/airgauge/airgauge");
  EXPECT_EQ(slurp(tree / "bin/airgauge"), "#!/bin/sh\n");
  EXPECT_EQ(slurp(tree / long_name), "long");
  EXPECT_FALSE(fs::exists(tree / "ignored-short-name"));
  EXPECT_EQ(slurp(tree / "share/doc"), "doc");
}

TEST(PackageUnpack, RefusesWhatIsNotACompleteGzipTarArchive) {
  const std::vector<Entry> one = {{"a", '0', std::string(2000, 'a')}};
  {
    TempDir dir;
    EXPECT_EQ(unpack(dir, one, false), "the package is not gzip-compressed");
  }
  {
    TempDir dir;
    TarWriter tar;
    tar.entry("a", '0', std::string(2000, 'a'));
    std::string bytes = tar.finish();
    bytes.resize(1024);
    spit(dir.path() / "p.tar.gz", *gzip_bytes(bytes));
    EXPECT_EQ(unpack_package(dir.path() / "p.tar.gz", dir.path() / "tree"), "the package is truncated or corrupt");
  }
}

TEST(PackageUnpack, ANameHoldingANulIsRefusedAndNothingOutsideTheTreeChangesMode) {
  for (const std::string& name : {std::string("..\0", 3), std::string("lib\0/../..", 10)}) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    TarWriter tar;
    tar.pax_path(name);
    tar.entry("x/", '5', "", "", 0777);
    spit(dir.path() / "p.tar.gz", *gzip_bytes(tar.finish()));
    const auto error = unpack_package(dir.path() / "p.tar.gz", dir.path() / "tree");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->ends_with("(name holds a NUL)")) << *error;
    EXPECT_EQ(error->find('\0'), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

TEST(PackageUnpack, APackageThatUnpacksToFarMoreThanItsSizeIsRefused) {
  TempDir dir;
  const std::string bomb(40u << 20, '\0');  // compresses about a thousandfold
  const auto error = unpack(dir, {{"lib/", '5'}, {"lib/zeros", '0', bomb}});
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("the package unpacks to more than ")) << *error;
  EXPECT_FALSE(fs::exists(dir.path() / "tree/lib/zeros"));
}
