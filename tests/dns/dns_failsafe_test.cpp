#include "dns/dns_failsafe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "core/logger.h"
#include "core/uci_access.h"
#include "dns/dns_backup.h"
#include "dns/dnsmasq_servers.h"
#include "dns/dnsmasq_takeover.h"
#include "dnsmasq_router.h"

namespace {

using namespace dnsmasq_router;

const char kOwnerDhcp[] =
    "\nconfig dnsmasq\n"
    "\toption noresolv '0'\n"
    "\toption cachesize '1000'\n"
    "\tlist server '/lan.test/127.0.0.77'\n"
    "\tlist server '127.0.0.77'\n";

const char kFailsafe[] =
    "\nconfig main 'main'\n"
    "\toption listen_ip '127.0.0.1'\n"
    "\toption listen_port '5359'\n"
    "\toption dns_ip '127.0.0.77'\n"
    "\toption dns_port '53'\n";

std::string fs_get(const char *option) {
  std::string value;
  kx_uci_free_context();
  kx_uci_get("dns-failsafe-proxy", "main", option, value);
  return value;
}

// The init script starts and stops the forwarder in the background; the
// daemon finds it by its process name. Waits (generously) until it is seen
// as wanted.
bool failsafe_seen(bool running) {
  for (int i = 0; i < 1000; ++i) {
    if (dns_failsafe_running() == (running ? 1 : 0)) return true;
    usleep(10 * 1000);
  }
  return false;
}

bool failsafe(const char *action) {
  const bool start = strcmp(action, "start") == 0;
  return sh(std::string("/etc/init.d/dns-failsafe-proxy ") + action) == 0 && failsafe_seen(start);
}

class DnsFailsafe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter() || !install_forwarder_support() || !install_init_script("dns-failsafe-proxy"))
      GTEST_SKIP() << "needs root in the router sandbox";
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    dnsmasq_service_timeout = 5;
    sh("rm -rf /run/kx-fault/* /tmp/dnsmasq.d");
    ASSERT_TRUE(write_package("dhcp", kOwnerDhcp));
    ASSERT_TRUE(write_package("dns-failsafe-proxy", kFailsafe));
    engine_ = http_test::start_dns("127.0.0.42", 53, {{"probe.test", "198.51.100.7"}});
    owner_ = http_test::start_dns("127.0.0.77", 53, {{"host.lan.test", "192.0.2.5"}});
    ASSERT_TRUE(engine_.ok() && owner_.ok());
    ASSERT_EQ(sh("/etc/init.d/dnsmasq start"), 0);
    ASSERT_TRUE(failsafe("start"));
    ASSERT_EQ(dns_wait_dnsmasq_port(), 0);
  }
  void TearDown() override {
    sh("rm -rf /run/kx-fault/*; /etc/init.d/dns-failsafe-proxy stop");
    stop_dnsmasq();
    log_capture_stop();
  }
  http_test::peer engine_, owner_;
};

TEST_F(DnsFailsafe, TakeoverThroughTheForwarderAndBack) {
  ASSERT_EQ(dns_failsafe_running(), 1);
  dns_auto_backup();
  bool restarted = false;
  ASSERT_EQ(dns_auto_configure(false, false, &restarted), 0);
  EXPECT_EQ(fs_get("dns_ip"), "127.0.0.42");
  EXPECT_EQ(fs_get("kestrelix_server_backup"), "127.0.0.77");
  EXPECT_NE(generated_conf().find("\nserver=127.0.0.1#5359\n"), std::string::npos);
  EXPECT_EQ(dig("probe.test"), "198.51.100.7");
  EXPECT_EQ(dig("host.lan.test"), "192.0.2.5");

  log_capture_clear();
  ASSERT_EQ(dns_auto_configure(false, false, &restarted), 0);
  EXPECT_TRUE(logged("Skipping dns-failsafe-proxy restart: upstream and dnsmasq listener state unchanged"));
  EXPECT_FALSE(restarted);

  log_capture_clear();
  EXPECT_EQ(dns_auto_restore_with_retry("Manual stop teardown"), 1);
  EXPECT_EQ(fs_get("dns_ip"), "127.0.0.77");
  EXPECT_EQ(fs_get("kestrelix_backup_exists"), "");
  EXPECT_TRUE(logged("Cleared completed DNS restore backups (dnsmasq=0 failsafe=1)"));
  EXPECT_EQ(dig("probe.test"), "");
  EXPECT_EQ(dig("host.lan.test"), "192.0.2.5");
}

// /etc/config read-only for as long as it lives: no package can be committed.
class read_only_config {
 public:
  read_only_config() { ok_ = sh("mount -o remount,ro /etc/config") == 0; }
  ~read_only_config() {
    if (ok_) sh("mount -o remount,rw /etc/config");
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A step of the forwarder's takeover that fails is named, fails the
// configure, and leaves the owner's DNS answering.
TEST_F(DnsFailsafe, AFailedForwarderStepIsNamedAndKeepsTheOwnersDns) {
  const struct {
    const char *what;
    // The forwarder's upstream before the configure: already the engine's,
    // the repoint of dnsmasq is all that is left to do.
    const char *upstream;
    bool restart_fails, config_read_only;
    const char *line;
  } rows[] = {
      {"the forwarder does not restart", "127.0.0.77", true, false,
       "[dns_manager] dns_failsafe_configure: dns-failsafe-proxy restart failed: Command failed: Not found"},
      {"dnsmasq cannot be pointed at the forwarder", "127.0.0.42", false, true,
       "[dns_manager] Failed to point dnsmasq to dns-failsafe-proxy listener"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    sh("rm -rf /run/kx-fault/*");
    ASSERT_TRUE(write_package("dhcp", kOwnerDhcp));
    std::string failsafe_package = kFailsafe;
    failsafe_package.replace(failsafe_package.find("127.0.0.77"), strlen("127.0.0.77"), r.upstream);
    ASSERT_TRUE(write_package("dns-failsafe-proxy", failsafe_package));
    if (r.restart_fails) {
      ASSERT_TRUE(write_file("/run/kx-fault/dns-failsafe-proxy-restart-fails", ""));
    }
    dns_auto_backup();
    bool restarted = false;
    {
      std::optional<read_only_config> read_only;
      if (r.config_read_only) {
        ASSERT_TRUE(read_only.emplace().ok());
      }
      EXPECT_EQ(dns_auto_configure(false, false, &restarted), -1);
    }
    EXPECT_EQ(logged_count(r.line), 1) << ::testing::PrintToString(logged_lines());
    EXPECT_EQ(fs_get("dns_ip"), r.upstream);
    EXPECT_EQ(fs_get("dns_port"), "53");
    EXPECT_EQ(dns_dnsmasq_points_to_failsafe(), 0);
    EXPECT_EQ(dig("host.lan.test"), "192.0.2.5");
  }
}

// Direct takeover, then the forwarder appears and the road changes, then the
// forwarder is gone again: the restore uses both backups and gives back the
// owner's dnsmasq exactly.
TEST_F(DnsFailsafe, DirectThenFailsafeThenRestoreUsesEveryBackup) {
  const std::string before = uci_export("dhcp");
  ASSERT_TRUE(failsafe("stop"));
  dns_auto_backup();
  bool restarted = false;
  ASSERT_EQ(dns_auto_configure(false, false, &restarted), 0);
  ASSERT_EQ(dns_dnsmasq_points_to_runtime(), 1);

  ASSERT_TRUE(failsafe("start"));
  dns_auto_backup();
  ASSERT_EQ(dns_auto_configure(false, false, &restarted), 0);
  EXPECT_EQ(dns_dnsmasq_backup_exists(), 1);
  EXPECT_EQ(dns_failsafe_backup_exists(), 1);
  EXPECT_EQ(dig("probe.test"), "198.51.100.7");

  ASSERT_TRUE(failsafe("stop"));
  EXPECT_EQ(dns_dnsmasq_points_to_dead_listener(), 1);
  EXPECT_EQ(dns_recover_stale_dnsmasq("Startup stale DNS recovery"), 1);
  EXPECT_EQ(uci_export("dhcp"), before);
  EXPECT_EQ(fs_get("dns_ip"), "127.0.0.77");
  EXPECT_EQ(dns_dnsmasq_backup_exists() + dns_failsafe_backup_exists(), 0);
  EXPECT_EQ(dig("host.lan.test"), "192.0.2.5");
}

}  // namespace
