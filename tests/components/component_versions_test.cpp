// The component versions cache against the sing-box stand-in and a
// TrustTunnel client stand-in: what the cache records, the flags that follow
// from it, and the prune of components that went away.
#include "components/component_versions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "components/fptn_manager.h"
#include "config/singbox_version.h"
#include "core/json_helpers.h"
#include "core/runtime_state.h"
#include "components/installed_packages.h"
#include "engine/engine_test_util.h"
#include "package_test_env.h"

namespace {

TEST(SingBoxVersionFlag, OnFromOneFourteenOn) {
  const struct {
    const char *version;
    bool on;
  } rows[] = {
      {"1.14.0", true}, {"v1.14.0-beta.3", true}, {"2.0", true},       {"  V1.15.2", true},
      {"1.13.9", false}, {"installed", false},    {"1.4.0", false},    {"1.", false},
      {"", false},       {"vv1.14.0", false},     {nullptr, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.version ? r.version : "(none)");
    EXPECT_EQ(sing_box_version_text_is_1_14(r.version), r.on);
    sing_box_version_update(r.version);
    EXPECT_EQ(sing_box_version_is_1_14(), r.on);
  }
}

// The client offers its status API only above 0.4.21; its address is
// loopback, never the networks the router serves.
TEST(FptnStatusApi, VersionGateAndLoopbackListener) {
  const struct {
    const char *version;
    bool supported;
  } rows[] = {{"0.4.21", false},  {"0.4.22", true},    {"0.4.22-r1", true},   {"0.5.0", true},
              {"V0.5.0", true},    {"v0.4.22", true},   {" \tv1.0.0", true},  {"1.0.0", true},
              {"0.3.99", false},   {"0.4", false},      {"installed", false},  {"vv0.5.0", false},
              {"+0.5.0", false},   {"0.+5.0", false},   {"0.-5.0", false},     {"0. 5.0", false},
              {"0.5. 0", false},   {"v 0.5.0", false},  {"0.4.99999999999999999999", true},
              {"", false},         {nullptr, false}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.version ? r.version : "(none)");
    fptn_client_version_update(r.version);
    EXPECT_EQ(fptn_status_api_supported(), r.supported);
    EXPECT_EQ(fptn_status_api_enabled("s3cret"), r.supported ? 1 : 0);
    EXPECT_EQ(fptn_status_api_enabled(""), 0);
  }
  fptn_instance layout;
  ASSERT_EQ(fptn_instance_layout(20180, &layout), 1);
  EXPECT_EQ(layout.status_listen, "127.0.0.1:9091");
  fptn_client_version_update(nullptr);
}

TEST(TrustTunnelVersion, LastWordOfEveryLineJoined) {
  EXPECT_EQ(trusttunnel_version_from_output("TrustTunnel client v1.4.0\n"), "v1.4.0");
  EXPECT_EQ(trusttunnel_version_from_output("1.4.0"), "1.4.0");
  EXPECT_EQ(trusttunnel_version_from_output("client\n\nversion 2.0 \n"), "client2.0");
  EXPECT_EQ(trusttunnel_version_from_output(""), "");
  EXPECT_EQ(trusttunnel_version_from_output(" \n\t\n"), "");
}

class ComponentVersions : public engine_test::EngineEnv {
 protected:
  void TearDown() override {
    unsetenv("KX_SINGBOX_VERSION");
    sing_box_version_update(nullptr);
    EngineEnv::TearDown();
  }
  // A TrustTunnel client stand-in that prints `output` for "-v".
  void install_trusttunnel(const std::string &output) {
    const std::string dir = tree.root + "/usr/bin";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/trusttunnel_client";
    std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = -v ] && printf '%s' '" << output << "'\n";
    chmod(path.c_str(), 0755);
  }
  json_ptr cache() {
    std::optional<std::string> text = runtime_state_get_component_versions();
    return text ? json_parse_object_strict(*text) : nullptr;
  }
  std::string member(const char *key) {
    json_ptr doc = cache();
    const char *v = doc ? json_get_string(doc.get(), key) : nullptr;
    return v ? v : "<absent>";
  }
};

TEST_F(ComponentVersions, TheRunningSingBoxDecidesTheConfigurationForm) {
  install_singbox();
  setenv("KX_SINGBOX_VERSION", "1.14.0", 1);
  component_versions_refresh();
  EXPECT_EQ(member("kestrelix"), "0.8.5-r44");
  EXPECT_EQ(member("sing_box"), "1.14.0");
  EXPECT_TRUE(sing_box_version_is_1_14());

  setenv("KX_SINGBOX_VERSION", "1.13.9", 1);
  component_versions_refresh();
  EXPECT_EQ(member("sing_box"), "1.13.9");
  EXPECT_FALSE(sing_box_version_is_1_14());
}

TEST_F(ComponentVersions, WithoutSingBoxThereIsNoKeyAndTheOlderForm) {
  sing_box_version_update("1.14.0");
  component_versions_refresh();
  EXPECT_EQ(member("kestrelix"), "0.8.5-r44");
  EXPECT_EQ(member("sing_box"), "<absent>");
  EXPECT_FALSE(sing_box_version_is_1_14());
  // No package manager on this machine: the LuCI application's query is
  // empty and its key absent.
  EXPECT_EQ(member("luci_app"), "<absent>");
}

TEST_F(ComponentVersions, TrustTunnelIsRecordedAndPrunedWhenRemoved) {
  install_singbox();
  install_trusttunnel("TrustTunnel client v1.4.0\n");
  component_versions_refresh();
  EXPECT_EQ(member("trusttunnel"), "v1.4.0");

  install_trusttunnel("");
  component_versions_refresh();
  EXPECT_EQ(member("trusttunnel"), "installed");

  std::filesystem::remove(tree.root + "/usr/bin/trusttunnel_client");
  component_versions_validate();
  EXPECT_EQ(member("trusttunnel"), "<absent>");
  EXPECT_EQ(member("sing_box"), "1.14.0") << "a component still installed keeps its key";
  EXPECT_EQ(member("kestrelix"), "0.8.5-r44");
}

// The LuCI app's version comes from whichever package manager the router
// runs; an apk router has no "opkg status" to ask.
class LuciAppVersion : public ::testing::TestWithParam<pkg_test::backend> {
 protected:
  void SetUp() override { ASSERT_TRUE(env.start(GetParam())); }
  std::string luci_app() {
    opkg_snapshot_invalidate();
    json_ptr versions = component_versions_build();
    const char *v = versions ? json_get_string(versions.get(), "luci_app") : nullptr;
    return v ? v : "<absent>";
  }
  pkg_test::package_env env;
};

TEST_P(LuciAppVersion, InstalledAppIsReportedAndAMissingOneIsNot) {
  env.set_installed({{"luci-app-kestrelix", "0.8.5-r44"}, {"luci-base", "25.100"}});
  EXPECT_EQ(luci_app(), "0.8.5-r44");
  env.set_installed({{"luci-base", "25.100"}});
  EXPECT_EQ(luci_app(), "<absent>");
}

INSTANTIATE_TEST_SUITE_P(Backends, LuciAppVersion,
                         ::testing::Values(pkg_test::backend::opkg, pkg_test::backend::apk),
                         [](const auto &info) { return info.param == pkg_test::backend::opkg ? "opkg" : "apk"; });

}  // namespace
