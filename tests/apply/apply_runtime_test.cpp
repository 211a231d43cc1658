// The real daemon applying the demonstration configuration in a private
// router (own network namespace, real nftables, policy routing, dnsmasq
// behind its init-script stand-in, the sing-box stand-in): a started runtime,
// a clean stop back to the baseline, and an engine that never becomes ready.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "log_capture.h"
#include "tests/daemon/daemon_sandbox.h"

using namespace daemon_sandbox;

namespace {

constexpr int kApplyWait = 90000;  // lists, staged build and the engine's start under ASan
constexpr int kStopWait = 60000;

int sh(const std::string &command) {
  const int rc = system(command.c_str());
  return rc == -1 || !WIFEXITED(rc) ? -1 : WEXITSTATUS(rc);
}

std::string sh_out(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// As uci writes it, so that a restored configuration compares byte for byte.
std::string log_of(pid_t pid) {
  std::string out;
  for (const std::string &line : sandbox::texts(pid))
    if (line.rfind("[uci_manager]", 0) != 0) out += line + "\n";
  return out;
}

const char kDhcp[] = "\nconfig dnsmasq\n\toption domainneeded '1'\n\toption port '53'\n\tlist server '127.0.0.77'\n\n";

class ApplyRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("KX_TEST_SANDBOX"), nullptr) << "runs only in the router sandbox";
    // A router of its own: network, and a /var for dnsmasq's generated files.
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(sh("ip link set lo up"), 0);
    // The platform firewall (fw4) the daemon hooks its accept rule into.
    ASSERT_EQ(sh("nft 'add table inet fw4; add chain inet fw4 input { type filter hook input priority filter; }; "
                 "add rule inet fw4 input ct state established accept'"),
              0);
    ASSERT_EQ(mount("kxvar", "/var", "tmpfs", 0, "mode=0755"), 0);
    // The routing table names the daemon registers stay in this router.
    mkdirs(sb_.root() + "/iproute2");
    sh("cp -a /etc/iproute2/. " + sb_.root() + "/iproute2/ 2>/dev/null");
    mkdirs("/etc/iproute2");
    ASSERT_EQ(mount((sb_.root() + "/iproute2").c_str(), "/etc/iproute2", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(symlink("/run", "/var/run"), 0);
    const std::string tmp = "/etc/.rc.common." + std::to_string(getpid());
    ASSERT_EQ(sh("cp " KX_SOURCE_DIR "/tests/doubles/init.d/rc.common " + tmp), 0);
    ASSERT_EQ(rename(tmp.c_str(), "/etc/rc.common"), 0);
    // cron with its (empty) root crontab, for the parental-control flush jobs.
    mkdirs("/etc/crontabs");
    if (access("/etc/crontabs/root", F_OK) != 0) write_text("/etc/crontabs/root", "");
    sb_.write_init_script("cron", "exit 0\n");
    write_text(sb_.init_script("dnsmasq"), read_text(KX_SOURCE_DIR "/tests/doubles/init.d/dnsmasq"), 0755);
    mkdirs(sb_.tmp_dir() + "/resolv.conf.d");
    write_text(sb_.tmp_dir() + "/resolv.conf.d/resolv.conf.auto", "nameserver 127.0.0.77\n");
    sb_.write_config(kDhcp, "dhcp");
    sb_.write_config(read_text(KX_SOURCE_DIR "/scripts/demo-config/kestrelix") +
                     "\nconfig settings 'settings'\n\toption disable_startup_check '1'\n"
                     "\nconfig engine 'engine'\n\toption singbox_logging '1'\n\toption singbox_startup_timeout '5'\n"
                     // The sing-box stand-in has no FakeIP DNS server.
                     "\nconfig section 'example'\n\toption disable_fakeip '1'\n"
                     "\nconfig section 'office'\n\toption disable_fakeip '1'\n");
  }

  // The dnsmasq the daemon left running belongs to this test's router: it
  // goes with the test, by its own pid file.
  void TearDown() override {
    sh("for f in " + sb_.run_dir() + "/dnsmasq/*.pid; do [ -f \"$f\" ] && kill \"$(cat \"$f\")\"; done; true");
  }

  bool table_present() { return sh("nft list table inet kestrelix >/dev/null 2>&1") == 0; }
  bool policy_rule_present() {
    const std::string rules = sh_out("ip rule");
    return rules.find("fwmark 0x10000/0x10000 lookup 100") != std::string::npos ||
           rules.find("fwmark 0x10000/0x10000 lookup kestrelix") != std::string::npos;  // table 100 by name
  }
  bool table100_empty() { return sh_out("ip route show table 100 2>/dev/null").empty(); }
  // Anchored, so the shell running pgrep never matches itself.
  bool engine_running() { return sh("pgrep -f '^sing-box run' >/dev/null") == 0; }

  sandbox sb_;
};

TEST_F(ApplyRuntime, AppliesTheDemoConfigurationAndStopsBackToTheBaseline) {
  pid_t pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);
  EXPECT_TRUE(table_present());
  EXPECT_TRUE(policy_rule_present()) << sh_out("ip rule");
  EXPECT_TRUE(engine_running());
  // dnsmasq forwards to the engine's DNS listener.
  EXPECT_NE(read_text(sb_.config("dhcp")).find("127.0.0.42"), std::string::npos) << read_text(sb_.config("dhcp"));
  // The stage's status document is published world-readable for the readers.
  const std::string status_file = sb_.tmp_dir() + "/kestrelix/status.json";
  struct stat st{};
  ASSERT_EQ(stat(status_file.c_str(), &st), 0) << log_of(pid);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string status_text = read_text(status_file);
  EXPECT_NE(status_text.find("\"example\":{"), std::string::npos) << status_text;
  EXPECT_NE(status_text.find("\"_globals\":{"), std::string::npos) << status_text;
  EXPECT_EQ(sandbox::count(pid, "Failed to publish applied runtime status"), 0);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const int status = sb_.wait_exit(pid, kStopWait);
  EXPECT_TRUE(status == 0 || status == 1) << status;
  EXPECT_EQ(sandbox::count(pid, "[config_reload]          KESTRELIX STOPPED SUCCESSFULLY"), 1);
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(policy_rule_present());
  EXPECT_TRUE(table100_empty());
  EXPECT_FALSE(engine_running());
  EXPECT_EQ(read_text(sb_.config("dhcp")), kDhcp);
}

TEST_F(ApplyRuntime, EngineThatNeverListensLeavesTheBaselineAndKeepsTheStage) {
  pid_t pid = sb_.start({"-v", "daemon"}, {"KX_SINGBOX_NO_LISTEN=1"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] sing-box failed to start within timeout", kApplyWait))
      << log_of(pid);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Config rebuild failed (ret=-1)", kApplyWait));
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(policy_rule_present());
  EXPECT_FALSE(engine_running()) << sh_out("ps -eo pid,args") << log_of(pid);
  const std::string state = read_text(sb_.tmp_dir() + "/kestrelix/runtime_state.json");
  EXPECT_NE(state.find("\"failed_reload_stage\""), std::string::npos) << state;
  EXPECT_NE(state.find("wait_for_process_and_port(startup) failed"), std::string::npos) << state;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  sb_.wait_exit(pid, kStopWait);
  EXPECT_EQ(read_text(sb_.config("dhcp")), kDhcp);
}

}  // namespace
