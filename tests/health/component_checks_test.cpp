// The WARP and Opera proxy checks of the health worker and their recovery:
// an Opera proxy that is down is restarted through its init script (the
// opera-proxy stand-in, a real HTTP proxy) and relays a probe to a far HTTP
// server again; the attempt and cooldown counters; which WARP set-ups are
// watched; a WARP recovery fetches a new configuration from the generator,
// brings the tunnel up (the ifup stand-in, its far end in a "server"
// namespace) and pings through it; one that cannot fetch a configuration
// puts the interface back as it was, and none runs while direct internet is
// down.
#include "health/component_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/environment.h"
#include "core/http_client.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "env_var_guard.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "package_test_env.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

constexpr const char *kFarHost = "127.0.0.5";  // the web site the probe fetches
constexpr const char *kMac = "02:4b:58:00:00:09";

// The Opera proxy on a router whose package manager is the opkg stand-in.
class OperaRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pkg.start(pkg_test::backend::opkg));
    http_global_init();
    health_component_counters_reset();
    health_settings s;
    s.opera_hosts[0] = kFarHost;
    s.opera_count = 1;
    health_settings_set(s);
    // The opera-proxy stand-in's folder (kept off the common PATH).
    saved_path = getenv("PATH");
    setenv("PATH", (std::string(KX_DOUBLES_BIN_DIR) + "/opera:" + saved_path).c_str(), 1);
    write_init_script();
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    log_capture_stop();
    const std::string pid = http_test::read_file(pkg.root + "/opera.pid");
    if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
    health_settings_set(health_settings{});
    health_component_counters_reset();
    setenv("PATH", saved_path.c_str(), 1);
  }
  // The package's init script: the opera-proxy stand-in on its port, its
  // pid and calls in this test's root. It returns once the proxy listens
  // (the checks that follow run without waiting on this fake machine).
  void write_init_script() {
    const std::string r = pkg.root;
    pkg_test::write_text(r + "/etc/init.d/opera-proxy",
                         "#!/bin/bash\npid=" + r + "/opera.pid\necho \"$1\" >> " + r + "/opera.calls\n"
                         "case \"$1\" in stop|restart) [ -f $pid ] && kill $(cat $pid); rm -f $pid;; esac\n"
                         "[ \"$1\" = stop ] && exit 0\n"
                         "KX_OPERA_PROXY_DIR=" + r + " opera-proxy -bind-address 127.0.0.1:18080 "
                         "</dev/null >/dev/null 2>&1 &\necho $! > $pid\n"
                         "for i in $(seq 200); do (echo > /dev/tcp/127.0.0.1/18080) 2>/dev/null && exit 0; "
                         "sleep 0.1; done\nexit 1\n");
    chmod((r + "/etc/init.d/opera-proxy").c_str(), 0755);
  }

  pkg_test::package_env pkg;
  std::string saved_path;
};

TEST_F(OperaRecovery, AStoppedOperaProxyIsRestartedAndRelaysAgain) {
  http_test::peer far = http_test::start_http(kFarHost, 80);
  ASSERT_TRUE(far.ok());
  pkg.set_installed({{"opera-proxy", "1.0"}});
  EXPECT_EQ(health_check_opera(), 0);
  EXPECT_TRUE(logged("Opera Proxy check via 127.0.0.5 failed: Failed to connect to 127.0.0.1 port 18080"))
      << testing::PrintToString(logged_lines());

  health_results r;
  health_results_init(&r);
  health_components_check(&r, false, true);
  EXPECT_EQ(r.opera_status, HEALTH_STATUS_FAILED);
  EXPECT_EQ(r.opera_text, "failed");
  health_components_recover(&r, false, true);
  EXPECT_EQ(r.opera_status, HEALTH_STATUS_RECOVERED);
  EXPECT_EQ(logged_count("[health_monitor] Opera Proxy recovered"), 2);
  EXPECT_TRUE(logged("Opera Proxy: recovery attempt 1/3"));
  EXPECT_EQ(http_test::read_file(pkg.root + "/opera.calls"), "restart\n");
  // The probe went through the proxy to the far server.
  EXPECT_GE(far.count("path", "/"), 1);
  const health_component_counters c = health_component_counters_get();
  EXPECT_EQ(c.opera_attempts, 0);
  EXPECT_EQ(c.opera_ticks, 0);
}

TEST_F(OperaRecovery, ThreeAttemptsThenACooldown) {
  // Not installed, and the feed offers nothing: each attempt's install fails.
  const struct {
    int attempts, ticks;
  } expected[] = {{1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {0, 0}, {1, 0}};
  int run = 0;
  for (const auto &e : expected) {
    SCOPED_TRACE(++run);
    health_results r;
    health_results_init(&r);
    r.opera_status = HEALTH_STATUS_FAILED;
    health_components_recover(&r, false, true);
    const health_component_counters c = health_component_counters_get();
    EXPECT_EQ(c.opera_attempts, e.attempts);
    EXPECT_EQ(c.opera_ticks, e.ticks);
  }
  EXPECT_EQ(logged_count("opera-proxy not installed, installing..."), 4);
  EXPECT_EQ(logged_count("Failed to recover Opera Proxy"), 4);
  EXPECT_TRUE(logged("Opera Proxy: recovery cooldown complete after 3 tick(s), resetting counter"));

  // A healthy run, or the check turned off, starts over.
  health_results ok;
  health_results_init(&ok);
  ok.opera_status = HEALTH_STATUS_OK;
  health_components_recover(&ok, false, true);
  EXPECT_EQ(health_component_counters_get().opera_attempts, 0);
  health_results r;
  health_results_init(&r);
  r.opera_status = HEALTH_STATUS_FAILED;
  health_components_recover(&r, false, true);
  ASSERT_EQ(health_component_counters_get().opera_attempts, 1);
  health_opera_recovery_request_reset();
  EXPECT_TRUE(health_opera_recovery_reset_pending());
  health_opera_recovery_reset();
  EXPECT_EQ(health_component_counters_get().opera_attempts, 0);
  EXPECT_FALSE(health_opera_recovery_reset_pending());
}

// WARP on a UCI tree of its own.
class ComponentChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    http_global_init();
    health_component_counters_reset();
    env.emplace(tree.root, env_time::instant_sleep);
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    health_component_counters_reset();
    direct_internet_set_state(DIRECT_INTERNET_UNKNOWN);
    kx_uci_free_context();
    env.reset();
  }

  uci_temp_tree tree;
  std::optional<env_fake_scope> env;
};

TEST_F(ComponentChecks, WarpIsWatchedOnlyAsAnAutoConfiguredAmneziaWgInterface) {
  const struct {
    const char *what, *network, *kestrelix;
    int monitored;
    const char *text;
  } rows[] = {
      {"auto-configured", "config interface 'awg10'\n\toption proto 'amneziawg'\n",
       "config auto_config 'auto_config'\n\toption awg_auto_config '1'\n", 1, ""},
      {"auto-config off", "config interface 'awg10'\n\toption proto 'amneziawg'\n",
       "config auto_config 'auto_config'\n\toption awg_auto_config '0'\n", 0, "skipped (awg_auto_config=0)"},
      {"another protocol", "config interface 'awg10'\n\toption proto 'wireguard'\n",
       "config auto_config 'auto_config'\n\toption awg_auto_config '1'\n", 0, "skipped (not configured)"},
      {"no interface", "config interface 'lan'\n\toption proto 'static'\n", "", 0, "skipped (not configured)"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    uci_temp_tree::write(tree.conf("network"), row.network);
    uci_temp_tree::write(tree.conf("kestrelix"), row.kestrelix);
    kx_uci_free_context();
    health_results r;
    health_results_init(&r);
    EXPECT_EQ(health_warp_configured(&r, nullptr, nullptr), row.monitored);
    if (!row.monitored) {
      EXPECT_EQ(r.warp_status, HEALTH_STATUS_SKIPPED);
      EXPECT_EQ(r.warp_text, row.text);
    }
  }
}

TEST_F(ComponentChecks, AFailedWarpRecoveryPutsTheInterfaceBackAndWaitsForDirectInternet) {
  const std::string network =
      "config interface 'awg10'\n\toption proto 'amneziawg'\n\toption private_key 'OLDKEY'\n\n"
      "config amneziawg_awg10\n\toption endpoint_host 'old.example'\n\n";
  uci_temp_tree::write(tree.conf("network"), network);
  http_test::peer api = http_test::start_http();
  ASSERT_TRUE(api.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(api.port()) + "/status/403";
  uci_temp_tree::write(tree.conf("kestrelix"), "config auto_config 'auto_config'\n\toption awg_auto_config '1'\n"
                                               "config settings 'settings'\n\toption api_base '" + base +
                                               "'\n\toption api_fallback_base '" + base + "'\n");
  kx_uci_free_context();
  ASSERT_TRUE(http_test::set_device_mac(kMac));
  http_transport_set_state(HTTP_TRANSPORT_DIRECT_PRIMARY);

  // While the router has no direct internet nothing is tried, and the
  // deferral is logged once.
  direct_internet_set_state(DIRECT_INTERNET_UNREACHABLE);
  for (int i = 0; i < 2; ++i) {
    health_results r;
    health_results_init(&r);
    r.warp_status = HEALTH_STATUS_FAILED;
    health_components_recover(&r, true, false);
  }
  EXPECT_EQ(logged_count("WARP (AmneziaWG) recovery deferred: direct internet is unavailable"), 1);
  EXPECT_EQ(health_component_counters_get().warp_attempts, 0);
  EXPECT_EQ(api.count("path", "/"), 0);

  direct_internet_set_state(DIRECT_INTERNET_REACHABLE);
  health_results r;
  health_results_init(&r);
  r.warp_status = HEALTH_STATUS_FAILED;
  health_components_recover(&r, true, false);
  http_transport_set_state(HTTP_TRANSPORT_UNKNOWN);
  EXPECT_EQ(api.count("path", "/warp/generate?"), 1);
  EXPECT_TRUE(logged("Failed to get WARP config: Authentication failed"));
  EXPECT_TRUE(logged("WARP (AmneziaWG) recovery failed"));
  EXPECT_EQ(r.warp_status, HEALTH_STATUS_FAILED);
  EXPECT_EQ(health_component_counters_get().warp_attempts, 1);
  EXPECT_EQ(uci_temp_tree::read(tree.conf("network")).find("OLDKEY") != std::string::npos, true);
  kx_uci_free_context();
  std::string key;
  kx_uci_get("network", "awg10", "private_key", key);
  EXPECT_EQ(key, "OLDKEY");
}

TEST_F(ComponentChecks, AFailedWarpIsRecoveredFromTheGeneratorAndAnswersThroughTheTunnel) {
  uci_temp_tree::write(tree.conf("network"),
                       "config interface 'awg10'\n\toption proto 'amneziawg'\n\toption private_key 'OLDKEY'\n\n"
                       "config amneziawg_awg10\n\toption endpoint_host 'old.example'\n\n");
  const std::string fixtures = http_test::temp_dir();
  http_test::peer maker = http_test::start_fixture_server(fixtures);
  ASSERT_TRUE(maker.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(maker.port()) + "/maker";
  uci_temp_tree::write(tree.conf("kestrelix"), "config auto_config 'auto_config'\n\toption awg_auto_config '1'\n"
                                               "config settings 'settings'\n\toption api_base '" + base +
                                               "'\n\toption api_fallback_base '" + base + "'\n");
  mkdir((tree.root + "/etc/kestrelix").c_str(), 0700);
  mkdir((tree.root + "/tmp").c_str(), 0755);
  kx_uci_free_context();
  ASSERT_TRUE(http_test::set_device_mac(kMac));
  // The far side of the tunnel: a namespace that counts the echoes it gets
  // from the tunnel's address and answers them.
  const std::string far = net_test::unique_name("kxwarp");
  ASSERT_EQ(net_test::sh("ip netns add " + far), 0);
  ASSERT_EQ(net_test::sh("ip netns exec " + far + " nft 'add table inet far; add chain inet far in "
                         "{ type filter hook input priority 0; }; add rule inet far in ip saddr 172.16.0.2 "
                         "icmp type echo-request counter'"),
            0);
  const env_var_guard ifupdown_env{"KX_IFUPDOWN_CONFDIR", "KX_IFUPDOWN_CALLS", "KX_IFUPDOWN_PEER_NETNS",
                                   "KX_IFUPDOWN_PEER_ADDRESS"};
  setenv("KX_IFUPDOWN_CONFDIR", tree.confdir.c_str(), 1);
  setenv("KX_IFUPDOWN_CALLS", (tree.root + "/ifupdown.calls").c_str(), 1);
  setenv("KX_IFUPDOWN_PEER_NETNS", far.c_str(), 1);
  setenv("KX_IFUPDOWN_PEER_ADDRESS", "172.16.0.1/24", 1);
  health_settings s;
  s.ping_targets[0] = "172.16.0.1";
  s.ping_count = 1;
  health_settings_set(s);
  http_transport_set_state(HTTP_TRANSPORT_DIRECT_PRIMARY);
  direct_internet_set_state(DIRECT_INTERNET_REACHABLE);

  // No tunnel link yet: the check fails and the recovery runs.
  health_results r;
  health_results_init(&r);
  health_components_check(&r, true, false);
  ASSERT_EQ(r.warp_status, HEALTH_STATUS_FAILED);
  health_components_recover(&r, true, false);
  http_transport_set_state(HTTP_TRANSPORT_UNKNOWN);
  const std::string counted = net_test::sh_out("ip netns exec " + far + " nft list table inet far");
  net_test::sh("ip link del awg10 2>/dev/null; ip netns del " + far);
  health_settings_set(health_settings{});

  EXPECT_EQ(r.warp_status, HEALTH_STATUS_RECOVERED);
  EXPECT_EQ(r.warp_text, "recovered");
  EXPECT_TRUE(logged("WARP (AmneziaWG): recovery attempt 1/3"));
  EXPECT_TRUE(logged("WARP is working (ping to 172.16.0.1 successful"));
  EXPECT_TRUE(logged("WARP (AmneziaWG) recovered - endpoint: 192.0.2.10:2408"));
  EXPECT_EQ(maker.count("path", "/maker/v2/warp/generate?mac="), 1);
  // The far side saw the echoes through the tunnel.
  EXPECT_EQ(counted.find("counter packets 0 "), std::string::npos) << counted;
  EXPECT_NE(counted.find("counter packets "), std::string::npos) << counted;
  kx_uci_free_context();
  std::string key;
  kx_uci_get("network", "awg10", "private_key", key);
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(health_component_counters_get().warp_attempts, 0);
}

}  // namespace
