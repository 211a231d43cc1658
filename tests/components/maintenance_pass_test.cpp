// The maintenance pass against the opkg stand-in: the sing-box runtime step
// of a fresh router, the first-run sync, and removals that touch only the
// system's own components (the WARP interface through the ifup/ifdown and
// network init-script stand-ins, in this test's network namespace).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "components/auto_install.h"
#include "components/auto_install_state.h"
#include "components/package_manager.h"
#include "components/installed_packages.h"
#include "components/singbox_runtime.h"
#include "config/sections_loader.h"
#include "core/http_client.h"
#include "env_var_guard.h"
#include "http_test_env.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "log_capture.h"
#include "package_test_env.h"


namespace {

using pkg_test::backend;
using pkg_test::offered;

class MaintenancePassTest : public ::testing::Test {
 protected:
  virtual backend kind() const { return backend::opkg; }
  void SetUp() override {
    ASSERT_TRUE(env.start(kind()));
    hide_singbox_binary();
    auto_install_first_run_sync_reset();
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    sections_loader_set_package_probe(nullptr);  // the seed test's; the daemon installs it
    log_capture_stop();
    kx_uci_free_context();
    setenv("PATH", saved_path.c_str(), 1);
  }
  // The sandbox's PATH offers the engine stand-in; these routers have none.
  // Every other program of PATH stays reachable through links.
  void hide_singbox_binary() {
    saved_path = getenv("PATH") ? getenv("PATH") : "";
    const std::string bin = env.root + "/path-without-sing-box";
    setenv("PATH", pkg_test::path_without(saved_path, "sing-box", bin, bin).c_str(), 1);
  }
  std::string saved_path;
  void write_auto_config(const std::string &options) {
    pkg_test::write_text(env.root + "/etc/config/kestrelix",
                         "config settings 'settings'\n\toption api 'v2'\n\nconfig auto_config 'auto_config'\n" + options);
    kx_uci_free_context();
  }
  // Later passes read this case's feed: past the one-hour list throttle and
  // the one-minute sing-box retry interval.
  void later() {
    env.machine().set_wall_time(env_wall_time() + 2 * 3600);
    opkg_snapshot_invalidate();
  }
  // Past the first-run sync and the ownership migration, with an engine in place.
  void settled_router(const std::vector<offered> &installed) {
    ASSERT_EQ(auto_install_marker_write(AUTO_INSTALL_MARKER_DAEMON_INIT), 0);
    ASSERT_EQ(auto_install_marker_write(AUTO_INSTALL_MARKER_OWNERSHIP_MIGRATED), 0);
    std::vector<offered> all = {{"sing-box-cv", "1.12.0"}};
    all.insert(all.end(), installed.begin(), installed.end());
    env.set_installed(all);
  }
  static auto_install_component_state record_of(int index) {
    auto_install_state state;
    auto_install_state_load(&state);
    return state.components[index];
  }
  pkg_test::package_env env;
};

class MaintenancePassBackendTest : public MaintenancePassTest, public ::testing::WithParamInterface<backend> {
 protected:
  backend kind() const override { return GetParam(); }
};

TEST_F(MaintenancePassTest, AFreshRouterGetsTheFirstSingBoxTheFeedOffers) {
  const struct {
    const char *name;
    std::vector<offered> feed;
    const char *installed;  // nullptr: none
    const char *logged;
  } cases[] = {
      {"preferred", {{"sing-box-cv", "1.12.0"}, {"sing-box", "1.12.0"}}, "sing-box-cv",
       "sing-box is missing, selecting preferred package sing-box-cv"},
      {"compatible", {{"sing-box", "1.12.0"}}, "sing-box",
       "sing-box-cv is unavailable, selecting compatible package sing-box"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_auto_config("");
    env.set_installed({});
    env.offer(c.feed);
    later();
    log_capture_clear();
    const int installs_before = env.count_calls("opkg install sing-box");
    auto_install_result result;
    auto_install_reconcile_components(false, false, false, &result);
    EXPECT_TRUE(logged(c.logged));
    EXPECT_TRUE(logged(std::string("sing-box runtime is now available via ") + c.installed));
    EXPECT_EQ(opkg_is_installed(c.installed), 1);
    EXPECT_GE(result.changed, 1);
    EXPECT_EQ(result.failed, 0) << result.first_error;
    EXPECT_EQ(result.singbox_unavailable, 0);
    // Installed: the next pass leaves the runtime alone.
    log_capture_clear();
    auto_install_reconcile_components(false, false, false, &result);
    EXPECT_TRUE(logged("sing-box package is installed, leaving runtime untouched"));
    EXPECT_EQ(env.count_calls("opkg install sing-box"), installs_before + 1);
  }
}

TEST_F(MaintenancePassTest, WithoutAnySingBoxThePassHoldsTheReloadBackAndRetriesAMinuteLater) {
  write_auto_config("");
  env.offer({{"xray-core", "25.1.1"}});
  later();
  auto_install_result result;
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_EQ(result.first_error, "No supported sing-box package is available");
  EXPECT_EQ(result.singbox_unavailable, 1);
  EXPECT_EQ(result.retry_delay, AUTO_INSTALL_RETRY_DELAY_SECONDS);

  // Within the minute nothing is tried, the caller still must not apply,
  // and it is told when to come back.
  env.machine().set_wall_time(env_wall_time() + 20);
  log_capture_clear();
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_TRUE(logged("Skipping sing-box package install due to retry interval"));
  EXPECT_EQ(result.singbox_unavailable, 1);
  EXPECT_EQ(result.retry_delay, AUTO_INSTALL_RETRY_DELAY_SECONDS - 20);
  EXPECT_EQ(env.count_calls("opkg update"), 1);

  // A clock that went back behind the last attempt does not hold the next
  // one back for as long as it takes to catch up.
  env.machine().set_wall_time(env_wall_time() - 3600);
  opkg_snapshot_invalidate();
  log_capture_clear();
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_FALSE(logged("Skipping sing-box package install due to retry interval"));
  EXPECT_EQ(result.first_error, "No supported sing-box package is available");

  // A minute on, the feed has it.
  env.offer({{"sing-box-tiny", "1.12.0"}});
  later();
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_EQ(result.singbox_unavailable, 0);
  EXPECT_EQ(opkg_is_installed("sing-box-tiny"), 1);
}

TEST_F(MaintenancePassTest, TheFirstRunKeepsTheOwnersComponentsButNeverTakesThemOver) {
  write_auto_config("\toption awg_auto_config '0'\n");
  env.set_installed({{"sing-box-cv", "1.12.0"}, {"opera-proxy", "1.0"}, {"xray-core", "25.1.1"}});
  auto_install_result result;
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_TRUE(logged("First daemon run: synced auto_config=1 desired-state flags for installed components"));
  for (const char *option : {"opera_auto_config", "xray_auto_config"})
    EXPECT_EQ(kx_uci_get_bool("kestrelix", "auto_config", option, 0), 1) << option;
  EXPECT_EQ(kx_uci_get_bool("kestrelix", "auto_config", "awg_auto_config", 1), 0);
  EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_OPERA));
  EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_XRAY));
  EXPECT_TRUE(auto_install_marker_exists(AUTO_INSTALL_MARKER_DAEMON_INIT));

  // A later start (the sync is done and its flags are still on) does not
  // take them over either.
  auto_install_first_run_sync_reset();
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_OPERA));
  EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_XRAY));

  // The owner later switches them off: they are still the owner's.
  write_auto_config("\toption opera_auto_config '0'\n\toption xray_auto_config '0'\n");
  log_capture_clear();
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_EQ(opkg_is_installed("opera-proxy"), 1);
  EXPECT_EQ(opkg_is_installed("xray-core"), 1);
  EXPECT_TRUE(logged("Xray auto-config disabled, but component is not Kestrelix-owned; skipping removal"));
  EXPECT_EQ(env.count_calls("opkg remove"), 0);

  // Switching Xray on again is the owner handing it over: the system adopts
  // it and, once it is switched off, removes it. Opera stays the owner's.
  write_auto_config("\toption opera_auto_config '0'\n\toption xray_auto_config '1'\n");
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_TRUE(logged("Restored missing Kestrelix ownership marker for Xray"));
  EXPECT_TRUE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_XRAY));
  EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_OPERA));
  write_auto_config("\toption opera_auto_config '0'\n\toption xray_auto_config '0'\n");
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_EQ(opkg_is_installed("xray-core"), 0);
  EXPECT_EQ(opkg_is_installed("opera-proxy"), 1);
}

TEST_F(MaintenancePassTest, ASwitchedOffComponentGoesOnlyWhenTheSystemOwnsIt) {
  ASSERT_EQ(auto_install_marker_write(AUTO_INSTALL_MARKER_DAEMON_INIT), 0);
  ASSERT_EQ(auto_install_marker_write(AUTO_INSTALL_MARKER_OWNERSHIP_MIGRATED), 0);
  write_auto_config("\toption opera_auto_config '0'\n\toption xray_auto_config '0'\n");
  env.set_installed({{"sing-box-cv", "1.12.0"}, {"opera-proxy", "1.0"}, {"xray-core", "25.1.1"}});
  ASSERT_EQ(auto_install_mark_owned(AUTO_INSTALL_COMPONENT_XRAY), 1);
  auto_install_result result;
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_EQ(opkg_is_installed("xray-core"), 0);
  EXPECT_EQ(opkg_is_installed("opera-proxy"), 1);
  EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_XRAY));
  EXPECT_TRUE(logged("Xray flag disabled, removing..."));
  EXPECT_TRUE(logged("Opera auto-config disabled, but component is not Kestrelix-owned; skipping removal"));
  EXPECT_EQ(result.failed, 0) << result.first_error;
  EXPECT_GE(result.changed, 1);
}

TEST_F(MaintenancePassTest, AWantedComponentThatIsMissingIsInstalledAndOwned) {
  ASSERT_EQ(auto_install_marker_write(AUTO_INSTALL_MARKER_DAEMON_INIT), 0);
  write_auto_config("\toption xray_auto_config '1'\n");
  env.set_installed({{"sing-box-cv", "1.12.0"}});
  env.offer({{"xray-core", "25.1.1"}});
  later();
  testing::internal::CaptureStdout();
  auto_install_result result;
  auto_install_reconcile_components(false, false, false, &result);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(opkg_is_installed("xray-core"), 1);
  EXPECT_TRUE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_XRAY));
  EXPECT_TRUE(logged("Xray auto-install completed successfully"));
}

TEST_F(MaintenancePassTest, TheSystemsWarpInterfaceGoesFromUciAndFromTheRouter) {
  ASSERT_EQ(auto_install_marker_write(AUTO_INSTALL_MARKER_DAEMON_INIT), 0);
  ASSERT_EQ(auto_install_marker_write(AUTO_INSTALL_MARKER_OWNERSHIP_MIGRATED), 0);
  write_auto_config("\toption awg_auto_config '0'\n");
  env.set_installed({{"sing-box-cv", "1.12.0"}});
  const std::string confdir = env.root + "/etc/config";
  pkg_test::write_text(confdir + "/network",
                       "config interface 'awg10'\n\toption proto 'amneziawg'\n\tlist addresses '172.16.0.2/32'\n\n"
                       "config amneziawg_awg10\n\toption endpoint_host '192.0.2.10'\n\n"
                       "config interface 'wg1'\n\toption proto 'wireguard'\n\tlist addresses '10.9.0.2/24'\n");
  pkg_test::write_text(env.root + "/etc/init.d/network",
                       http_test::read_file(KX_SOURCE_DIR "/tests/doubles/init.d/network"));
  ASSERT_EQ(chmod((env.root + "/etc/init.d/network").c_str(), 0755), 0);
  const env_var_guard ifupdown_env{"KX_IFUPDOWN_CONFDIR", "KX_IFUPDOWN_CALLS"};
  setenv("KX_IFUPDOWN_CONFDIR", confdir.c_str(), 1);
  setenv("KX_IFUPDOWN_CALLS", (env.root + "/ifupdown.calls").c_str(), 1);
  ASSERT_EQ(system("ifup awg10 && ifup wg1"), 0);
  ASSERT_NE(if_nametoindex("awg10"), 0u);
  kx_uci_free_context();
  ASSERT_EQ(auto_install_mark_owned(AUTO_INSTALL_COMPONENT_AWG), 1);

  auto_install_result result;
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_TRUE(logged("AWG flag disabled, removing interface..."));
  EXPECT_EQ(result.failed, 0) << result.first_error;
  const std::string network = http_test::read_file(confdir + "/network");
  EXPECT_EQ(network.find("awg10"), std::string::npos) << network;  // interface and peer
  EXPECT_EQ(if_nametoindex("awg10"), 0u) << "the tunnel's link outlived its removal";
  // The owner's tunnel is left up, with its address.
  EXPECT_NE(network.find("wg1"), std::string::npos);
  EXPECT_EQ(system("ip -4 addr show dev wg1 up | grep -q '10.9.0.2/24'"), 0);
  EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_AWG));
}

// The ownership records of a component settle pass by pass: a repair that
// never found its component turns stale and is then forgotten, a tombstone goes once nothing holds it, a repair of an
// installed component records the system's ownership, and an installed component without a record is adopted when
// the owner turned its flag on, never when the first-run sync did.
TEST_F(MaintenancePassTest, RepairAndTombstoneRecordsSettlePassByPass) {
  constexpr int X = AUTO_INSTALL_COMPONENT_XRAY;
  using R = auto_install_component_state;
  const struct {
    const char *name;
    bool installed;
    const char *flag;
    R before, first, second;
  } cases[] = {
      {"absent, repair pending", false, "0", {false, AUTO_INSTALL_REPAIR_PENDING, false},
       {false, AUTO_INSTALL_REPAIR_STALE, false}, {false, AUTO_INSTALL_REPAIR_NONE, false}},
      {"absent, tombstone only", false, "0", {false, AUTO_INSTALL_REPAIR_NONE, true},
       {false, AUTO_INSTALL_REPAIR_NONE, false}, {false, AUTO_INSTALL_REPAIR_NONE, false}},
      {"absent, owned, switched off", false, "0", {true, AUTO_INSTALL_REPAIR_NONE, false},
       {false, AUTO_INSTALL_REPAIR_NONE, false}, {false, AUTO_INSTALL_REPAIR_NONE, false}},
      {"absent, owned, wanted", false, "1", {true, AUTO_INSTALL_REPAIR_NONE, false},
       {true, AUTO_INSTALL_REPAIR_NONE, false}, {true, AUTO_INSTALL_REPAIR_NONE, false}},
      // Switched off, so that what settles is the tombstone alone and no adoption.
      {"installed, tombstone", true, "0", {false, AUTO_INSTALL_REPAIR_NONE, true},
       {false, AUTO_INSTALL_REPAIR_NONE, false}, {false, AUTO_INSTALL_REPAIR_NONE, false}},
      {"installed, stale repair with tombstone", true, "0", {false, AUTO_INSTALL_REPAIR_STALE, true},
       {false, AUTO_INSTALL_REPAIR_NONE, false}, {false, AUTO_INSTALL_REPAIR_NONE, false}},
      {"installed, repair pending", true, "1", {false, AUTO_INSTALL_REPAIR_PENDING, false},
       {true, AUTO_INSTALL_REPAIR_NONE, false}, {true, AUTO_INSTALL_REPAIR_NONE, false}},
      {"installed, no record, the owner's flag", true, "1", {false, AUTO_INSTALL_REPAIR_NONE, false},
       {true, AUTO_INSTALL_REPAIR_NONE, false}, {true, AUTO_INSTALL_REPAIR_NONE, false}},
      {"installed, no record, the first-run sync's flag", true, "1", {false, AUTO_INSTALL_REPAIR_NONE, false, true},
       {false, AUTO_INSTALL_REPAIR_NONE, false, true}, {false, AUTO_INSTALL_REPAIR_NONE, false, true}},
      {"installed, the first-run sync's flag switched off", true, "0", {false, AUTO_INSTALL_REPAIR_NONE, false, true},
       {false, AUTO_INSTALL_REPAIR_NONE, false, false}, {false, AUTO_INSTALL_REPAIR_NONE, false, false}},
  };
  auto same = [](const R &a, const R &b) {
    return a.managed == b.managed && a.repair_state == b.repair_state && a.tombstone == b.tombstone &&
           a.flag_from_first_run == b.flag_from_first_run;
  };
  auto show = [](const R &r) {
    return "managed=" + std::to_string(r.managed) + " repair=" + std::to_string(r.repair_state) +
           " tombstone=" + std::to_string(r.tombstone) + " first_run_flag=" + std::to_string(r.flag_from_first_run);
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    settled_router(c.installed ? std::vector<offered>{{"xray-core", "25.1.1"}} : std::vector<offered>{});
    // An absent component that is wanted is not installed in this test: the feed does not offer it.
    env.offer({});
    write_auto_config(std::string("\toption xray_auto_config '") + c.flag + "'\n");
    auto_install_state state;
    state.components[X] = c.before;
    ASSERT_EQ(auto_install_state_save(state), 1);
    log_capture_clear();
    auto_install_result result;
    testing::internal::CaptureStdout();
    auto_install_reconcile_components(false, false, false, &result);
    const R first = record_of(X);
    later();
    auto_install_reconcile_components(false, false, false, &result);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(same(first, c.first)) << show(first);
    EXPECT_TRUE(same(record_of(X), c.second)) << show(record_of(X));
    EXPECT_EQ(opkg_is_installed("xray-core"), c.installed ? 1 : 0);
    if (c.before.repair_state == AUTO_INSTALL_REPAIR_PENDING && c.installed) {
      EXPECT_TRUE(logged("Repaired Kestrelix ownership marker for Xray"));
    }
    EXPECT_EQ(logged("Restored missing Kestrelix ownership marker for Xray"),
              c.first.managed && !c.before.managed && c.before.repair_state == AUTO_INSTALL_REPAIR_NONE);
  }
}

// A component the system owns whose auto_config option went missing gets
// the option back, and so is kept: without it the pass would read "off"
// and remove the component.
TEST_F(MaintenancePassTest, AMissingFlagOfAnOwnedComponentIsRestoredAndTheComponentKept) {
  settled_router({{"xray-core", "25.1.1"}, {"opera-proxy", "1.0"}});
  ASSERT_EQ(auto_install_mark_owned(AUTO_INSTALL_COMPONENT_XRAY), 1);
  write_auto_config("");
  auto_install_result result;
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_TRUE(logged("Restored missing auto_config.xray_auto_config=1 for managed Xray"));
  kx_uci_free_context();
  EXPECT_EQ(kx_uci_get_bool("kestrelix", "auto_config", "xray_auto_config", 0), 1);
  // The owner's Opera has no record: its missing option stays missing.
  EXPECT_NE(kx_uci_exists("kestrelix", "auto_config", "opera_auto_config"), 1);
  EXPECT_EQ(opkg_is_installed("xray-core"), 1);
  EXPECT_EQ(opkg_is_installed("opera-proxy"), 1);
  EXPECT_EQ(env.count_calls(" remove "), 0);
  EXPECT_EQ(env.count_calls(" del "), 0);
}

// The managed update check of an owned Opera: an update in the feed is
// found and applied; when the list update fails, opkg goes on with the
// lists it has, while apk (whose snapshot would be stale) reports the
// check as failed.
TEST_P(MaintenancePassBackendTest, TheManagedUpdateCheckFindsUpdatesAndFailsOpenlyWithoutLists) {
  settled_router({{"opera-proxy", "1.0"}});
  ASSERT_EQ(auto_install_mark_owned(AUTO_INSTALL_COMPONENT_OPERA), 1);
  // The owner turned the seeding off: only the update check is at work.
  write_auto_config("\toption opera_auto_config '1'\n\toption opera_suppressed '1'\n");
  env.offer({{"opera-proxy", "1.1"}});
  later();
  testing::internal::CaptureStdout();
  auto_install_result result;
  auto_install_reconcile_components(false, false, false, &result);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(logged("Managed Opera update available: 1 package(s)")) << testing::PrintToString(logged_lines());
  EXPECT_TRUE(logged("Opera Proxy auto-update completed successfully"));
  EXPECT_EQ(opkg_is_installed("opera-proxy"), 1);
  EXPECT_EQ(result.failed, 0) << result.first_error;

  env.break_feed();
  later();
  log_capture_clear();
  auto_install_reconcile_components(false, false, false, &result);
  if (GetParam() == backend::apk) {
    EXPECT_TRUE(logged("Managed Opera update check skipped after failed APK update"));
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.first_error, "Failed to check Opera Proxy updates");
  } else {
    EXPECT_TRUE(logged("Managed update check: opkg update failed, using current metadata"));
    EXPECT_TRUE(logged("Managed Opera is already up to date"));
    EXPECT_EQ(result.failed, 0) << result.first_error;
  }
}

// The preferred engine package does not fit: the smaller build goes in
// instead; when that does not fit either, the pass says so.
TEST_F(MaintenancePassTest, AnEngineThatDoesNotFitFallsBackToTheSmallerBuild) {
  const struct {
    const char *no_space;
    const char *installed;  // nullptr: none
    const char *logged;
  } cases[] = {
      {"sing-box-cv", "sing-box-tiny", "sing-box runtime is now available via fallback package sing-box-tiny"},
      {"sing-box-cv,sing-box-tiny", nullptr, "Failed to install fallback sing-box package sing-box-tiny"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.no_space);
    write_auto_config("");
    env.set_installed({});
    env.offer({{"sing-box-cv", "1.12.0"}, {"sing-box-tiny", "1.12.0"}});
    later();
    setenv("KX_PKG_NO_SPACE", c.no_space, 1);
    log_capture_clear();
    auto_install_result result;
    auto_install_reconcile_components(false, false, false, &result);
    unsetenv("KX_PKG_NO_SPACE");
    EXPECT_TRUE(logged("sing-box-cv failed due to insufficient space, trying fallback package sing-box-tiny"));
    EXPECT_TRUE(logged(c.logged)) << testing::PrintToString(logged_lines());
    EXPECT_EQ(opkg_is_installed("sing-box-cv"), 0);
    EXPECT_EQ(opkg_is_installed("sing-box-tiny"), c.installed ? 1 : 0);
    EXPECT_EQ(result.singbox_unavailable, c.installed ? 0 : 1);
  }
}

// The cold-start seed: the legacy API switch, the first-run sync and the
// auto-template sections from the service API (an HTTPS fixture), and
// nothing of the full pass: no package work on a router without sing-box
// and with a wanted component missing, no marker, no ownership. Once seeded
// it stays silent.
TEST_F(MaintenancePassTest, TheStartUpSeedOnlyCreatesTheSectionsItWants) {
  // The service knows the router by its LAN link's address.
  ASSERT_EQ(std::system("ip link show br-lan >/dev/null 2>&1 || (ip link add br-lan type veth peer name kxpeer0 && "
                        "ip link set br-lan address 02:00:00:aa:bb:cc)"),
            0);
  http_global_init();
  http_test::test_pki pki = http_test::make_pki_and_trust();
  ASSERT_TRUE(pki.ok);
  const std::string fixtures = http_test::temp_dir();
  http_test::peer api = http_test::start_fixture_server(fixtures, pki.server_cert, pki.server_key);
  ASSERT_TRUE(api.ok());
  ASSERT_TRUE(http_test::write_fixture(fixtures, "sections",
                                       "config section 'awg10'\n\toption connection_type 'vpn'\n"
                                       "config section 'opera'\n\toption connection_type 'proxy'\n"));
  sections_loader_set_package_probe(opkg_is_installed);
  const std::string base = "https://127.0.0.1:" + std::to_string(api.port()) + "/fixture";
  const struct {
    const char *what;
    const char *api;
    const char *line;  // the seed's decision
    const char *done;
  } rows[] = {
      {"templates", "v1", "Running startup auto-config seed-only path: templates=1 sections=0",
       "Startup auto-template seed completed (1 section(s) changed)"},
      {"sections auto-load", "v2", "Running startup auto-config seed-only path: templates=0 sections=1",
       "Startup sections auto-load seed completed (1 section(s) loaded)"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    auto_install_first_run_sync_reset();
    env.set_installed({{"opera-proxy", "1.0"}});  // no sing-box at all
    pkg_test::write_text(env.root + "/etc/config/kestrelix",
                         std::string("config settings 'settings'\n\toption api '") + r.api +
                             "'\n\toption api_base '" + base + "'\n\toption api_fallback_base '" + base +
                             "'\n\nconfig auto_config 'auto_config'\n\toption sections_auto_load '1'\n"
                             "\toption zapret2_auto_strategies '1'\n\toption xray_auto_config '1'\n");
    kx_uci_free_context();
    unlink((env.root + "/etc/kestrelix/state.json").c_str());  // nothing seeded yet
    log_capture_clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(auto_install_seed_sections(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logged(r.line)) << testing::PrintToString(logged_lines());
    EXPECT_TRUE(logged(r.done)) << testing::PrintToString(logged_lines());
    kx_uci_free_context();
    const bool legacy = std::string(r.api) != "v2";
    EXPECT_EQ(kx_uci_get_bool("kestrelix", "auto_config", "sections_auto_load", 0), legacy ? 0 : 1);
    EXPECT_EQ(kx_uci_get_bool("kestrelix", "auto_config", "zapret2_auto_strategies", 0), legacy ? 0 : 1);
    EXPECT_EQ(kx_uci_get_bool("kestrelix", "auto_config", "opera_auto_config", 0), 1);  // the first-run sync
    EXPECT_EQ(kx_uci_exists("kestrelix", "opera", nullptr), 1);
    EXPECT_NE(kx_uci_exists("kestrelix", "awg10", nullptr), 1);  // no WARP on this router
    EXPECT_TRUE(auto_install_section_seeded(AUTO_INSTALL_SECTION_OPERA));
    // Nothing of the full pass.
    EXPECT_EQ(env.calls(), std::vector<std::string>{});
    EXPECT_FALSE(auto_install_marker_exists(AUTO_INSTALL_MARKER_DAEMON_INIT));
    EXPECT_FALSE(auto_install_marker_exists(AUTO_INSTALL_MARKER_OWNERSHIP_MIGRATED));
    EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_OPERA));
    EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_XRAY));

    // Seeded: the next start asks the service for nothing and says nothing.
    const std::string path = legacy ? "/fixture/sections?" : "/fixture/v2/sections?";
    EXPECT_EQ(api.count("path", path), 1);
    const int requests = api.count("path", path);
    log_capture_clear();
    EXPECT_EQ(auto_install_seed_sections(), 0);
    EXPECT_EQ(logged_lines(), std::vector<std::string>{});
    EXPECT_EQ(api.count("path", path), requests);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MaintenancePassBackendTest, ::testing::Values(backend::opkg, backend::apk),
                         [](const auto &info) { return info.param == backend::opkg ? "opkg" : "apk"; });

}  // namespace
