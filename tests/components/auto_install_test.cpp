// The generic managed-package flow and the package installers against the
// opkg and apk stand-ins: what each outcome tallies, prints and records as
// ownership.
#include "components/auto_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "components/installed_packages.h"
#include "components/package_manager.h"
#include "core/uci_access.h"
#include "log_capture.h"
#include "package_test_env.h"

namespace {

using pkg_test::backend;
using pkg_test::offered;

class AutoInstallFlowTest : public ::testing::TestWithParam<backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.start(GetParam()));
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    kx_uci_free_context();
  }
  pkg_test::package_env env;
};

// A release fallback that records that it ran.
int g_fallback_runs = 0;
int counting_fallback(auto_install_step *step, bool *changed) {
  ++g_fallback_runs;
  step->message = "no release either";
  *changed = false;
  return -1;
}

TEST_P(AutoInstallFlowTest, TheManagedFlowTalliesEachOutcome) {
  struct flow_case {
    const char *name;
    std::vector<offered> feed, installed;
    bool want_install, want_update;
    auto_install_release_fallback fallback;
    // What the pass records.
    int steps, succeeded, changed;
    const char *first_error;
    bool owned;
    int fallback_runs;
  };
  const flow_case cases[] = {
      {"install", {{"openflux-server", "1.0"}}, {}, true, false, nullptr, 1, 1, 1, "", true, 0},
      {"update", {{"openflux-server", "1.1"}}, {{"openflux-server", "1.0"}}, false, true, nullptr, 1, 1, 1, "", true,
       0},
      {"already current", {{"openflux-server", "1.0"}}, {{"openflux-server", "1.0"}}, false, true, nullptr, 1, 1, 0, "",
       false, 0},
      {"installed, no update wanted", {{"openflux-server", "1.1"}}, {{"openflux-server", "1.0"}}, true, false, nullptr,
       0, 0, 0, "", false, 0},
      {"absent, no fallback", {}, {}, true, false, nullptr, 1, 0, 0, "Managed package is absent from repositories",
       false, 0},
      {"absent, fallback fails", {}, {}, true, false, counting_fallback, 1, 0, 0, "no release either", false, 1},
  };
  for (const flow_case &c : cases) {
    SCOPED_TRACE(c.name);
    env.offer(c.feed);
    env.set_installed(c.installed);
    // Past the list-update throttle, so the flow reads this case's feed.
    env.machine().set_wall_time(env_wall_time() + 2 * 3600);
    opkg_snapshot_invalidate();
    ASSERT_EQ(auto_install_state_save(auto_install_state{}), 1);
    g_fallback_runs = 0;
    auto_install_managed_request request;
    request.package = "openflux-server";
    request.display_name = "OpenFlux";
    request.index = AUTO_INSTALL_COMPONENT_OPENFLUX;
    request.installed = !c.installed.empty();
    request.want_install = c.want_install;
    request.want_update = c.want_update;
    request.fallback = c.fallback;
    auto_install_result result;
    auto_install_managed_package(request, &result);
    EXPECT_EQ(result.steps, c.steps);
    EXPECT_EQ(result.succeeded, c.succeeded);
    EXPECT_EQ(result.changed, c.changed);
    EXPECT_EQ(result.first_error, c.first_error);
    EXPECT_EQ(auto_install_component_managed(AUTO_INSTALL_COMPONENT_OPENFLUX), c.owned);
    EXPECT_EQ(g_fallback_runs, c.fallback_runs);
    EXPECT_EQ(opkg_is_installed("openflux-server"), c.installed.empty() && !c.owned ? 0 : 1);
  }
}

TEST_P(AutoInstallFlowTest, XrayIsInstalledOwnedAndReportedOnTheConsole) {
  auto_install_step step;
  testing::internal::CaptureStdout();
  EXPECT_EQ(auto_install_xray_only(&step), -1);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(step.message, "Failed to install/update Xray package");
  EXPECT_NE(printed.find("  Failed to install/update Xray package"), std::string::npos) << printed;
  EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_XRAY));

  env.offer({{"xray-core", "25.1.1"}});
  env.machine().set_wall_time(env_wall_time() + 2 * 3600);  // past the list-update throttle
  testing::internal::CaptureStdout();
  EXPECT_EQ(auto_install_xray_only(&step), 0) << step.message;
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(step.package_ready, 1);
  EXPECT_TRUE(step.message.empty()) << step.message;
  EXPECT_NE(printed.find(std::string(40, '=') + "\n  XRAY AUTO-INSTALLATION\n" + std::string(40, '=') + "\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("  xray-core package confirmed"), std::string::npos) << printed;
  EXPECT_EQ(opkg_is_installed("xray-core"), 1);
  EXPECT_TRUE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_XRAY));
}

TEST_P(AutoInstallFlowTest, AwgPackageOnlyUpdateKeepsTheInterfaceButTestsItAndOwnsIt) {
  const std::vector<offered> awg = {
      {"kmod-amneziawg", "1.0"}, {"amneziawg-tools", "1.0"}, {"luci-app-amneziawg", "1.0"}};
  env.offer(awg);
  auto_install_step step;
  testing::internal::CaptureStdout();
  EXPECT_EQ(auto_install_awg_only(&step, {false, true}), AUTO_INSTALL_SUCCESS) << step.message;
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(step.packages_ready, 1);
  EXPECT_NE(printed.find("[1.2] Skipping WARP reconfiguration for managed package update"), std::string::npos);
  EXPECT_EQ(printed.find("Configuring AmneziaWG WARP interface"), std::string::npos);
  // The sandbox has no awg10: the test runs and reports it, without failing.
  EXPECT_NE(printed.find("[2.1] Checking if awg10 interface is UP..."), std::string::npos);
  EXPECT_EQ(step.message, "Interface awg10 is not UP");
  EXPECT_NE(printed.find("AmneziaWG WARP package update completed\n   Working: NO\n"), std::string::npos) << printed;
  EXPECT_TRUE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_AWG));
  for (const offered &p : awg) EXPECT_EQ(opkg_is_installed(p.name.c_str()), 1) << p.name;

  // A full installation needs the WARP configuration, which fails here.
  ASSERT_EQ(auto_install_clear_owned(AUTO_INSTALL_COMPONENT_AWG), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(auto_install_awg_only(&step, {false, false}), AUTO_INSTALL_AWG_FAILED);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(step.message.rfind("Failed to configure AWG: ", 0), 0u) << step.message;
  EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_AWG));
}

TEST_P(AutoInstallFlowTest, OnlyAHandedOverComponentMayBeUpdatedAtStartUp) {
  // option value ("" absent), managed, repair state, tombstone -> enabled
  const struct {
    const char *option;
    bool managed;
    int repair;
    bool tombstone;
    int enabled;
  } cases[] = {
      {"", true, AUTO_INSTALL_REPAIR_NONE, false, 1},     {"", false, AUTO_INSTALL_REPAIR_NONE, false, 0},
      {"", false, AUTO_INSTALL_REPAIR_PENDING, false, 1}, {"", false, AUTO_INSTALL_REPAIR_PENDING, true, 0},
      {"1", false, AUTO_INSTALL_REPAIR_NONE, false, 1},   {"1", false, AUTO_INSTALL_REPAIR_NONE, true, 0},
      {"1", false, AUTO_INSTALL_REPAIR_STALE, false, 0},  {"0", true, AUTO_INSTALL_REPAIR_NONE, false, 0},
      {"yes", true, AUTO_INSTALL_REPAIR_NONE, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "option '" << c.option << "' managed " << c.managed << " repair " << c.repair
                                    << " tombstone " << c.tombstone);
    std::string config = "config auto_config 'auto_config'\n";
    if (*c.option) config += std::string("\toption openflux_auto_config '") + c.option + "'\n";
    pkg_test::write_text(env.root + "/etc/config/kestrelix", config);
    kx_uci_free_context();
    auto_install_state state;
    state.components[AUTO_INSTALL_COMPONENT_OPENFLUX] = {c.managed, c.repair, c.tombstone};
    ASSERT_EQ(auto_install_state_save(state), 1);
    EXPECT_EQ(auto_install_component_enabled("openflux_auto_config", AUTO_INSTALL_COMPONENT_OPENFLUX), c.enabled);
  }
}

// zapret2 goes in alone on the traffic it rewrites: the older zapret is
// stopped, disabled and removed first (web app before runtime), and
// youtubeUnblock with its web app goes as well.
TEST_P(AutoInstallFlowTest, ZapretTwoReplacesTheOtherDpiToolsOnItsTraffic) {
  env.offer({{"zapret2", "1.0"}, {"luci-app-zapret2", "1.0"}});
  env.set_installed({{"zapret", "72"},
                     {"luci-app-zapret", "72"},
                     {"youtubeUnblock", "1.0"},
                     {"luci-app-youtubeUnblock", "1.0"},
                     {"dnsmasq", "2.90"}});
  const std::string calls = env.root + "/zapret-v1.calls";
  ASSERT_TRUE(pkg_test::write_text(env.root + "/etc/init.d/zapret", "#!/bin/sh\necho \"$1\" >> '" + calls + "'\n"));
  ASSERT_EQ(chmod((env.root + "/etc/init.d/zapret").c_str(), 0755), 0);
  env.machine().set_wall_time(env_wall_time() + 2 * 3600);  // past the list-update throttle
  auto_install_step step;
  testing::internal::CaptureStdout();
  // No zapret2 init script here: the run stops at starting it, after the packages.
  const int result = auto_install_zapret2_only(&step);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, AUTO_INSTALL_ZAPRET2_FAILED) << printed;
  EXPECT_EQ(http_test::read_file(calls), "stop\ndisable\n");
  EXPECT_NE(printed.find("Found zapret v1 - removing to avoid conflicts...\n   zapret removed\n"), std::string::npos)
      << printed;
  opkg_snapshot_invalidate();
  for (const char *gone : {"zapret", "luci-app-zapret", "youtubeUnblock", "luci-app-youtubeUnblock"})
    EXPECT_EQ(opkg_is_installed(gone), 0) << gone;
  EXPECT_EQ(opkg_is_installed("zapret2"), 1);
  EXPECT_EQ(opkg_is_installed("dnsmasq"), 1);
  const std::vector<std::string> made = env.calls();
  // Where the package manager was asked to remove (or install) a package.
  auto position = [&](std::initializer_list<const char *> verbs, const std::string &package) {
    for (size_t i = 0; i < made.size(); ++i) {
      const std::string &line = made[i];
      bool ends = line.size() > package.size() && line.compare(line.size() - package.size() - 1, std::string::npos,
                                                               " " + package) == 0;
      for (const char *verb : verbs)
        if (ends && line.find(std::string(" ") + verb + " ") != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  auto removed = [&](const char *package) { return position({"remove", "del"}, package); };
  EXPECT_GE(removed("luci-app-zapret"), 0) << testing::PrintToString(made);
  EXPECT_LT(removed("luci-app-zapret"), removed("zapret"));
  EXPECT_GE(removed("luci-app-youtubeUnblock"), 0);
  EXPECT_LT(removed("luci-app-youtubeUnblock"), removed("youtubeUnblock"));
  EXPECT_LT(removed("youtubeUnblock"), position({"install", "add"}, "zapret2"));
  EXPECT_TRUE(logged("luci-app-youtubeUnblock removed successfully"));
  EXPECT_TRUE(logged("youtubeUnblock removed successfully"));
}

INSTANTIATE_TEST_SUITE_P(Backends, AutoInstallFlowTest, ::testing::Values(backend::opkg, backend::apk),
                         [](const auto &info) { return info.param == backend::opkg ? "opkg" : "apk"; });

}  // namespace
