#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update/minisign.h"
#include "update/package_unpack.h"
#include "update/updater.h"
#include "update_support.h"

using namespace airgauge;
using namespace airgauge::testing;
namespace fs = std::filesystem;

// The release script's package must pass the updater's own checks: signed for its file name,
// announced by its manifest, and free of links that leave the tree (the private runtime's
// interpreter link among them), with a runtime that still runs once unpacked elsewhere.
TEST(ReleasePackage, ThePackagingScriptsOutputInstallsUnderTheUpdatersRules) {
  const std::string build = binary_dir().string();
  TempDir dir;
  MinisignKey key(dir.path(), "release");
  const fs::path out = dir.path() / "dist";
  ASSERT_EQ(run("bash " + sh_quote((source_dir() / "scripts/package.sh").string()) + " -b " + sh_quote(build) +
                " -k " + sh_quote(key.sec.string()) + " -u https://downloads.example/airgauge -o " +
                sh_quote(out.string()) + " >/dev/null 2>&1"),
            0);

  auto offered = parse_update_manifest(slurp(out / "latest.json"), "1.0.0");
  ASSERT_TRUE(std::holds_alternative<std::optional<UpdateOffer>>(offered)) << std::get<std::string>(offered);
  const UpdateOffer offer = *std::get<std::optional<UpdateOffer>>(offered);
  const std::string name = "airgauge-" + offer.version + "-linux-x86_64.tar.gz";
  EXPECT_EQ(offer.url, "https://downloads.example/airgauge/" + name);

  const auto pub = std::get<MinisignPublicKey>(parse_minisign_public_key(key.key_line()));
  const auto sig = std::get<MinisignSignature>(parse_minisign_signature(offer.signature));
  EXPECT_EQ(verify_minisign_file(pub, sig, out / name, name), std::nullopt);

  const fs::path tree = dir.path() / "tree";
  ASSERT_EQ(unpack_package(out / name, tree), std::nullopt);
  struct stat st{};
  ASSERT_EQ(::stat((tree / "lib/airgauge/airgauge").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(fs::read_symlink(tree / "bin/airgauge"), "../lib/airgauge/airgauge");
  bool ran = false;
  for (const auto& runtime : fs::directory_iterator(tree / "lib/airgauge/python-bundle/runtime")) {
    EXPECT_EQ(run(sh_quote((runtime.path() / "bin/python3").string()) + " -c 'import json' >/dev/null 2>&1"), 0);
    ran = true;
  }
  EXPECT_TRUE(ran);
}
