// The debug command `opkg` against the opkg and apk stand-ins: what it prints
// for listings, upgrades, package info and check-and-install.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/debug_cli.h"
#include "components/installed_packages.h"
#include "components/package_manager.h"
#include "package_test_env.h"

namespace {

using pkg_test::backend;
using pkg_test::offered;

class PackageCommandTest : public ::testing::TestWithParam<backend> {
 protected:
  void SetUp() override { ASSERT_TRUE(env.start(GetParam())); }
  std::string run(std::vector<std::string> words) {
    words.insert(words.begin(), "opkg");
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    debug_cli_dispatch(static_cast<int>(words.size()), argv.data());
    return testing::internal::GetCapturedStdout();
  }
  static bool has(const std::string &out, const std::string &needle) { return out.find(needle) != std::string::npos; }

  pkg_test::package_env env;
};

TEST_P(PackageCommandTest, ListingsShowAtMostFiftyAndSayWhenEmpty) {
  std::vector<offered> many;
  for (int i = 0; i < 60; ++i) many.push_back({"pkg" + std::to_string(100 + i), "1.0"});
  env.set_installed(many);
  std::string out = run({"list"});
  EXPECT_TRUE(has(out, "\n[TEST] Listing installed packages...\n")) << out;
  EXPECT_TRUE(has(out, " pkg149 ")) << out;
  EXPECT_FALSE(has(out, " pkg150 ")) << out;
  EXPECT_TRUE(has(out, "Total: 50 packages\n")) << out;
  EXPECT_TRUE(has(out, "╠" )) << out;

  out = run({"list", "upgradable"});
  EXPECT_TRUE(has(out, "No upgradable packages found\n")) << out;
  EXPECT_FALSE(has(out, "====")) << out;
  EXPECT_EQ(run({"list", "everything"}), "Unknown list type. Use: installed, upgradable\n\n");
}

TEST_P(PackageCommandTest, UpgradeWithoutAPackageUpgradesAll) {
  env.set_installed({{"foo", "1.0"}, {"bar", "1.0"}});
  env.offer({{"foo", "2.0"}, {"bar", "1.5"}});
  ASSERT_TRUE(has(run({"update"}), "Status: Success (exit code: 0)"));
  std::string out = run({"upgrade"});
  EXPECT_TRUE(has(out, "\n[TEST] Upgrading all packages...\n")) << out;
  EXPECT_TRUE(has(out, "Status: Success (exit code: 0)")) << out;
  std::string version;
  EXPECT_EQ(opkg_get_installed_version("bar", &version), 0);
  EXPECT_EQ(version, "1.5");
}

TEST_P(PackageCommandTest, CheckInstallsOnlyWhatIsMissing) {
  env.set_installed({{"present", "1.0"}});
  std::string out = run({"check", "present"});
  EXPECT_TRUE(has(out, "Status: Success (exit code: 0)\nResult: present already installed\n")) << out;
  EXPECT_EQ(env.count_calls(" install") + env.count_calls(" add"), 0);

  out = run({"check", "missing", "present", "1"});
  EXPECT_TRUE(has(out, "Result: missing or present already installed\n")) << out;

  // Neither the package nor its alternative, and nothing offers it.
  ASSERT_TRUE(has(run({"update"}), "Status: Success"));
  out = run({"check", "missing", "other", "1"});
  EXPECT_TRUE(has(out, "Alternative package: other\nIs required: Yes\n\n")) << out;
  int exit_code = GetParam() == backend::opkg ? 255 : 1;
  EXPECT_TRUE(has(out, "Status: Error (exit code: " + std::to_string(exit_code) + ")\n")) << out;
  EXPECT_TRUE(has(out, "Result: Error installing missing. Please install missing manually or other and run again\n"))
      << out;
  out = run({"check", "missing", "other", "0"});
  EXPECT_TRUE(has(out, "Status: Success (exit code: " + std::to_string(exit_code) + ")\n")) << out;
  EXPECT_TRUE(has(out, "Result: Optional package missing failed to install (not required)\n")) << out;
}

TEST_P(PackageCommandTest, InfoShowsTheRepositoryVersionAndInstalledState) {
  env.set_installed({{"foo", "1.0"}});
  env.offer({{"foo", "1.0"}});
  ASSERT_TRUE(has(run({"update"}), "Status: Success"));
  std::string out = run({"info", "foo"});
  EXPECT_TRUE(has(out, "Package: foo\nVersion: 1.0\nInstalled: Yes\n")) << out;
  out = run({"info", "absent"});
  EXPECT_TRUE(has(out, "Package not found or error occurred\n")) << out;
}

TEST_P(PackageCommandTest, UsageLines) {
  EXPECT_EQ(run({}), "Usage: opkg <update|install|remove|upgrade|list|info|version> [args...]\n");
  EXPECT_EQ(run({"install"}), "Usage: opkg install <package_name>\n");
  EXPECT_EQ(run({"frobnicate"}), "Unknown subcommand: frobnicate\n\n");
  EXPECT_TRUE(has(run({"version"}), "OPKG version: "));
}

INSTANTIATE_TEST_SUITE_P(Backends, PackageCommandTest, ::testing::Values(backend::opkg, backend::apk),
                         [](const auto &info) { return info.param == backend::opkg ? "opkg" : "apk"; });

}  // namespace
