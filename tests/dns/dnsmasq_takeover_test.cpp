#include "dns/dnsmasq_takeover.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "core/logger.h"
#include "dnsmasq_router.h"
#include "dns/dns_backup.h"
#include "dns/dnsmasq_servers.h"
#include "run_binary.h"

namespace {

using namespace dnsmasq_router;

// The owner's dnsmasq: IPv6, a port, an interface-bound server and many
// domain-scoped entries.
std::string owner_dhcp(int scoped) {
  std::string text =
      "\nconfig dnsmasq\n"
      "\toption noresolv '0'\n"
      "\toption cachesize '1000'\n"
      "\tlist server '/lan.test/127.0.0.77'\n";
  for (int i = 0; i < scoped; ++i) text += "\tlist server '/d" + std::to_string(i) + ".scoped.test/127.0.0.77'\n";
  text +=
      "\tlist server '2001:db8::53'\n"
      "\tlist server '127.0.0.77#5353'\n"
      "\tlist server '127.0.0.77@lo'\n";
  return text;
}

class DnsmasqTakeover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter()) GTEST_SKIP() << "needs root in the router sandbox";
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    dnsmasq_service_timeout = 5;
  }
  void TearDown() override {
    stop_dnsmasq();
    log_capture_stop();
  }
};

TEST_F(DnsmasqTakeover, DirectRoadPointsDnsmasqAtEngineAndRestoreGivesBackTheOwnersDns) {
  ASSERT_TRUE(write_package("dhcp", owner_dhcp(2000)));
  const std::string before = uci_export("dhcp");
  http_test::peer engine = http_test::start_dns("127.0.0.42", 53, {{"probe.test", "198.51.100.7"}});
  http_test::peer owner = http_test::start_dns("127.0.0.77", 53, {{"host.lan.test", "192.0.2.5"}});
  ASSERT_TRUE(engine.ok() && owner.ok());
  ASSERT_EQ(sh("/etc/init.d/dnsmasq start"), 0);
  ASSERT_EQ(dns_wait_dnsmasq_port(), 0);

  dns_auto_backup();
  bool restarted = false;
  ASSERT_EQ(dns_auto_configure(false, false, &restarted), 0);
  EXPECT_TRUE(restarted);
  const std::string conf = generated_conf();
  const size_t scoped = conf.find("server=/lan.test/127.0.0.77\n");
  const size_t global = conf.find("server=127.0.0.42\n");
  ASSERT_NE(scoped, std::string::npos) << conf.substr(0, 400);
  ASSERT_NE(global, std::string::npos);
  EXPECT_LT(scoped, global);
  for (const char *line : {"\nno-resolv\n", "\ncache-size=0\n", "\nconf-dir=/tmp/dnsmasq.d\n", "\nbind-dynamic\n"})
    EXPECT_NE(conf.find(line), std::string::npos) << line;
  EXPECT_EQ(conf.find("server=2001:db8::53"), std::string::npos);

  EXPECT_EQ(dig("probe.test"), "198.51.100.7");
  EXPECT_GE(engine.count("name", "probe.test"), 1);
  EXPECT_EQ(dig("host.lan.test"), "192.0.2.5");
  EXPECT_GE(owner.count("name", "host.lan.test"), 1);

  log_capture_clear();
  ASSERT_EQ(dns_auto_configure(false, false, &restarted), 0);
  EXPECT_FALSE(restarted);
  EXPECT_TRUE(logged("Skipping dnsmasq restart: forward state unchanged"));

  log_capture_clear();
  EXPECT_EQ(dns_auto_restore_with_retry("CLI dns_restore"), 1);
  EXPECT_TRUE(logged("Cleared completed DNS restore backups (dnsmasq=1 failsafe=0)"));
  EXPECT_EQ(uci_export("dhcp"), before);
  EXPECT_EQ(dig("host.lan.test"), "192.0.2.5");
  EXPECT_EQ(access("/tmp/dnsmasq.d/kestrelix.conf", F_OK), -1);
}

TEST_F(DnsmasqTakeover, ConfigureAfterAStaleTakeoverRestartsOnlyWhenForced) {
  ASSERT_TRUE(write_package("dhcp", owner_dhcp(1)));
  ASSERT_EQ(sh("/etc/init.d/dnsmasq start"), 0);
  dns_auto_backup();
  bool restarted = false;
  ASSERT_EQ(dns_auto_configure(false, false, &restarted), 0);
  ASSERT_TRUE(restarted);
  ASSERT_EQ(dns_auto_configure(true, false, &restarted), 0);
  EXPECT_TRUE(restarted);
  // A stopped dnsmasq (the cold-start cutover) is started, not restarted.
  stop_dnsmasq();
  log_capture_clear();
  ASSERT_EQ(dns_auto_configure(true, true, &restarted), 0);
  EXPECT_TRUE(logged("DNS restart action: start"));
  EXPECT_EQ(dns_wait_dnsmasq_port(), 0);
}

// Restore outcomes on the real dnsmasq, with real failures.
TEST_F(DnsmasqTakeover, RestoreResultsFollowWhatDnsmasqDid) {
  struct row {
    const char *name;
    const char *fault;        // file under /run/kx-fault, or ""
    const char *own_conf_dir; // a conf-dir line dnsmasq cannot take
    int expected;
    bool backup_kept;
  };
  const row rows[] = {
      {"clean", "", "", 1, false},
      {"restart refused twice", "dnsmasq-restart-fails", "", -3, true},
      {"bad line in the restored conf-dir", "", "bogus-option-for-dnsmasq\n", -3, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    stop_dnsmasq();
    sh("rm -rf /run/kx-fault/* /tmp/dnsmasq.d /tmp/owner.d");
    std::string dhcp = owner_dhcp(1);
    if (*r.own_conf_dir) {
      mkdir("/tmp/owner.d", 0755);
      dhcp.insert(dhcp.find("\tlist"), "\toption confdir '/tmp/owner.d'\n");
    }
    ASSERT_TRUE(write_package("dhcp", dhcp));
    ASSERT_EQ(sh("/etc/init.d/dnsmasq start"), 0);
    dns_auto_backup();
    bool restarted = false;
    ASSERT_EQ(dns_auto_configure(false, false, &restarted), 0);
    if (*r.own_conf_dir) {
      ASSERT_TRUE(write_file("/tmp/owner.d/broken.conf", r.own_conf_dir));
    }
    if (*r.fault) {
      ASSERT_TRUE(write_file(std::string("/run/kx-fault/") + r.fault, ""));
    }
    EXPECT_EQ(dns_auto_restore_with_retry("Rollback"), r.expected);
    EXPECT_EQ(dns_dnsmasq_backup_exists(), r.backup_kept ? 1 : 0);
  }
  sh("rm -rf /run/kx-fault/*");
}

// The teardown's restore with dhcp left unloadable after a good load, on
// dnsmasq run by procd as on the platform: nothing may be committed and the
// init script would build dnsmasq from nothing, so the running dnsmasq is
// pointed back at the owner's server through its runtime file and started
// again by procd. The owner's file stays as it is, the backup stays for the
// restore once dhcp loads, and names resolve through the owner's server.
TEST_F(DnsmasqTakeover, ARestoreOnADhcpThatDoesNotLoadPointsTheRunningDnsmasqAway) {
  ASSERT_EQ(sh("mkdir -p /lib/functions && mount -t tmpfs kx-procd /lib/functions && cp " KX_SOURCE_DIR
               "/tests/doubles/init.d/procd.sh /lib/functions/procd.sh"),
            0);
  struct procd_gone {
    ~procd_gone() {
      sh("/etc/init.d/dnsmasq stop >/dev/null 2>&1; umount /lib/functions");
    }
  } cleanup;
  http_test::peer owner = http_test::start_dns("127.0.0.77", 53, {{"host.lan.test", "192.0.2.5"}});
  ASSERT_TRUE(owner.ok());
  const std::string dhcp = "\nconfig dnsmasq\n\toption noresolv '1'\n\toption cachesize '300'\n"
                           "\tlist server '127.0.0.77'\n\tlist server '/corp.test/127.0.0.78'\n";
  ASSERT_TRUE(write_package("dhcp", dhcp));
  ASSERT_EQ(sh("/etc/init.d/dnsmasq start"), 0);
  ASSERT_EQ(dns_wait_dnsmasq_port(), 0);
  dns_auto_backup();
  bool restarted = false;
  ASSERT_EQ(dns_auto_configure(false, false, &restarted), 0);
  ASSERT_NE(generated_conf().find("\nserver=127.0.0.42\n"), std::string::npos);
  const std::string before = sh_out("cat /var/run/dnsmasq/*.pid");

  const std::string broken = uci_export("dhcp") + "config dnsmasq 'oops\n";
  ASSERT_TRUE(write_file("/etc/config/dhcp", broken));
  kx_uci_free_context();
  log_capture_clear();
  EXPECT_EQ(dns_auto_restore_with_retry("Rollback"), 1);
  EXPECT_EQ(dns_restart_dnsmasq(), -1);
  EXPECT_TRUE(logged("[dns_manager] Not running dnsmasq restart: UCI package dhcp does not load (Parse error"));

  EXPECT_EQ(sh_out("cat /etc/config/dhcp"), broken);
  const std::string conf = generated_conf();
  EXPECT_EQ(conf.find("127.0.0.42"), std::string::npos) << conf;
  for (const char *line : {"\nserver=127.0.0.77\n", "\nserver=/corp.test/127.0.0.78\n", "\nno-resolv\n",
                           "\ncache-size=300\n"})
    EXPECT_NE(conf.find(line), std::string::npos) << line << conf;
  EXPECT_NE(sh_out("cat /var/run/dnsmasq/*.pid"), before) << "dnsmasq was not started again";
  EXPECT_EQ(dig("host.lan.test"), "192.0.2.5");
  EXPECT_EQ(dns_dnsmasq_backup_exists(), 1);
}

// A takeover cut short by SIGKILL at each point, then the start-up repair:
// the owner's upstream answers again and the backups are gone.
TEST_F(DnsmasqTakeover, StartupRepairsATakeoverKilledAtAnyPoint) {
  http_test::peer owner = http_test::start_dns("127.0.0.77", 53, {{"host.lan.test", "192.0.2.5"}});
  ASSERT_TRUE(owner.ok());
  dns_install_engine_running_probe([] { return 0; });
  // stopped_after_backup: the cold-start cutover stopped dnsmasq, killed
  // before the commit.
  enum class cut { after_backup, stopped_after_backup, after_commit, inside_restart };
  for (cut point : {cut::after_backup, cut::stopped_after_backup, cut::after_commit, cut::inside_restart}) {
    SCOPED_TRACE(static_cast<int>(point));
    stop_dnsmasq();
    sh("rm -rf /tmp/dnsmasq.d");
    ASSERT_TRUE(write_package("dhcp", owner_dhcp(3)));
    const std::string before = uci_export("dhcp");
    ASSERT_EQ(sh("/etc/init.d/dnsmasq start"), 0);
    ASSERT_EQ(dns_wait_dnsmasq_port(), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      kx_uci_free_context();
      dns_auto_backup();
      if (point == cut::after_commit || point == cut::inside_restart) dns_configure_singbox_forward();
      if (point == cut::inside_restart || point == cut::stopped_after_backup) sh("/etc/init.d/dnsmasq stop");
      kill(getpid(), SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    kx_uci_free_context();
    const int repaired = dns_recover_stale_dnsmasq("Startup stale DNS recovery");
    // Cut before the commit, dnsmasq still serves the owner's DNS: the held
    // backup waits for the next takeover.
    if (point == cut::after_backup) {
      EXPECT_EQ(repaired, 0);
      EXPECT_EQ(dns_auto_restore_with_retry("CLI dns_restore"), 1);
    } else {
      EXPECT_EQ(repaired, 1);
    }
    EXPECT_EQ(dns_dnsmasq_backup_exists(), 0);
    EXPECT_EQ(uci_export("dhcp"), before);
    EXPECT_EQ(dig("host.lan.test"), "192.0.2.5");
  }
  dns_install_engine_running_probe(nullptr);
}

// The same repair by the daemon itself: a takeover killed inside the
// dnsmasq restart leaves dnsmasq down and pointed at a dead listener; the
// owner's DNS answers again once `kestrelix daemon` has started.
TEST_F(DnsmasqTakeover, TheDaemonRepairsATakeoverKilledInsideTheRestart) {
  http_test::peer owner = http_test::start_dns("127.0.0.77", 53, {{"host.lan.test", "192.0.2.5"}});
  ASSERT_TRUE(owner.ok());
  stop_dnsmasq();
  sh("rm -rf /tmp/dnsmasq.d");
  ASSERT_TRUE(write_package("dhcp", owner_dhcp(3)));
  // At the last schema the daemon leaves the shared catalog directory alone.
  ASSERT_TRUE(write_package("kestrelix", "config settings 'settings'\n\toption schema_version '49'\n"));
  const std::string before = uci_export("dhcp");
  ASSERT_EQ(sh("/etc/init.d/dnsmasq start"), 0);
  ASSERT_EQ(dns_wait_dnsmasq_port(), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kx_uci_free_context();
    dns_auto_backup();
    dns_configure_singbox_forward();
    sh("/etc/init.d/dnsmasq stop");
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_NE(dig("host.lan.test"), "192.0.2.5");

  pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(KX_BINARY, KX_BINARY, "daemon", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Generous for a sanitizer build on a busy machine; the repair itself
  // waits for dnsmasq within its restart time-out.
  std::string answer;
  for (int i = 0; i < 60 && (answer = dig("host.lan.test")) != "192.0.2.5"; ++i) usleep(500 * 1000);
  EXPECT_EQ(answer, "192.0.2.5");
  kill(daemon, SIGTERM);
  waitpid(daemon, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  kx_uci_free_context();
  EXPECT_EQ(dns_dnsmasq_backup_exists(), 0);
  EXPECT_EQ(uci_export("dhcp"), before);
}

TEST_F(DnsmasqTakeover, CommandLineRestore) {
  ASSERT_TRUE(write_package("dhcp", owner_dhcp(2000)));
  const std::string before = uci_export("dhcp");
  ASSERT_EQ(sh("/etc/init.d/dnsmasq start"), 0);
  dns_auto_backup();
  bool restarted = false;
  ASSERT_EQ(dns_auto_configure(false, false, &restarted), 0);
  run_result r = run_kestrelix({"dns_restore"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "DNS configuration restored\n");
  EXPECT_EQ(uci_export("dhcp"), before);
  r = run_kestrelix({"dns_restore"});
  EXPECT_EQ(r.out, "No DNS backup found\n");
}

}  // namespace
