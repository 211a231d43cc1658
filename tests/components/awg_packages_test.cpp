// The AmneziaWG package step: installs what is missing, upgrades what the
// feed offers newer, and keeps going past a package it cannot handle.
#include "components/awg_packages.h"

#include <gtest/gtest.h>

#include "components/installed_packages.h"
#include "components/package_manager.h"
#include "package_test_env.h"

namespace {

using pkg_test::backend;

class AwgPackagesTest : public ::testing::TestWithParam<backend> {
 protected:
  void SetUp() override { ASSERT_TRUE(env.start(GetParam())); }
  std::string version_of(const char *name) {
    std::string v;
    return opkg_get_installed_version(name, &v) == 0 ? v : "";
  }
  pkg_test::package_env env;
};

TEST_P(AwgPackagesTest, EverythingCurrentIsSkipped) {
  env.set_installed({{"kmod-amneziawg", "1.0"}, {"amneziawg-tools", "1.0"}, {"luci-app-amneziawg", "1.0"}});
  env.offer({{"kmod-amneziawg", "1.0"}, {"amneziawg-tools", "1.0"}, {"luci-app-amneziawg", "1.0"}});
  awg_install_result r;
  EXPECT_EQ(awg_install_or_upgrade_package(&r), 0);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.pm_code, 0);
  EXPECT_EQ(r.message, "All packages processed: installed=0, upgraded=0, skipped=3");
}

TEST_P(AwgPackagesTest, APackageTheFeedLacksDoesNotStopTheOthers) {
  env.set_installed({{"kmod-amneziawg", "1.0"}});
  env.offer({{"kmod-amneziawg", "1.1"}, {"luci-app-amneziawg", "2.0"}});
  awg_install_result r;
  EXPECT_EQ(awg_install_or_upgrade_package(&r), -1);
  EXPECT_EQ(r.result, AWG_INSTALL_FAILED);
  EXPECT_EQ(r.pm_code, -2);
  EXPECT_EQ(r.message, "Failed to process amneziawg-tools: Package amneziawg-tools is not available in repositories");
  EXPECT_EQ(version_of("kmod-amneziawg"), "1.1");
  EXPECT_EQ(version_of("luci-app-amneziawg"), "2.0");
  EXPECT_EQ(opkg_is_installed("amneziawg-tools"), 0);
}

TEST_P(AwgPackagesTest, FailedListUpdateStopsBeforeAnyPackage) {
  env.break_feed();
  awg_install_result r;
  EXPECT_EQ(awg_install_or_upgrade_package(&r), -1);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.message, "Failed to update package lists");
  EXPECT_GT(r.pm_code, 0);
  EXPECT_EQ(env.calls().size(), 1u) << "only the update ran";
}

INSTANTIATE_TEST_SUITE_P(Backends, AwgPackagesTest, ::testing::Values(backend::opkg, backend::apk),
                         [](const auto &info) { return info.param == backend::opkg ? "opkg" : "apk"; });

}  // namespace
