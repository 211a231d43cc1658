// The sing-box reload with the real daemon in a private router (real
// nftables and policy routing, dnsmasq behind its init-script stand-in, the
// sing-box stand-in), asked for over the bus with the scope "singbox": a
// change sing-box re-reads is taken over with SIGHUP by the same process, a
// new DNS part restarts it, a manually stopped runtime only gets its files
// and status, and an engine that died is reported and left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "run_binary.h"
#include "tests/apply/router_sandbox.h"
#include "tests/daemon/daemon_sandbox.h"

using namespace daemon_sandbox;

namespace {

constexpr int kApplyWait = 90000;  // lists, staged build and the engine's start under ASan
constexpr int kStopWait = 60000;
const char kApplied[] = "[config_reload] Configuration applied successfully";
const char kReloadDone[] = "[daemon] sing-box reload completed";

using net_test::sh;
using net_test::sh_out;

class SingboxReloadRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    router_sandbox::enter(sb_, "\toption log_level 'debug'\n");
    if (HasFatalFailure()) return;
    ubusd_ = spawn_ubusd(sb_.bus_socket());
    ASSERT_GT(ubusd_, 0);
  }

  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      sb_.wait_exit(daemon_, kStopWait);
    }
    if (ubusd_ > 0) stop_process(ubusd_);
    sh("for f in " + sb_.run_dir() + "/dnsmasq/*.pid; do [ -f \"$f\" ] && kill \"$(cat \"$f\")\"; done; true");
  }

  void start_applied() {
    daemon_ = sb_.start({"-v", "daemon"});
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(sandbox::wait_for(daemon_, kApplied, kApplyWait)) << log_of(daemon_);
    ASSERT_TRUE(sandbox::wait_for(daemon_, "[daemon] ubus connected", kApplyWait));
  }

  std::string call(const char *method, const std::string &args = "") {
    std::vector<std::string> a = {"-s", sb_.bus_socket(), "-t", "120", "-S", "call", "kestrelix", method};
    if (!args.empty()) a.push_back(args);
    std::string out = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus", a).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A lifecycle call refused while other lifecycle work (the reload queued
  // behind the start, the periodic version check) still runs is asked again.
  std::string call_when_idle(const char *method) {
    std::string reply = call(method);
    for (int i = 0; reply.find("try again later") != std::string::npos && i < 600; ++i) {
      usleep(200 * 1000);
      reply = call(method);
    }
    return reply;
  }
  void reload_singbox() { ASSERT_EQ(call("reload", R"({"scope":"singbox"})"), R"({"status":"ok"})"); }

  // The owner's edit of the package: `from` replaced by `to`.
  void edit(const std::string &from, const std::string &to) {
    std::string text = read_text(sb_.config());
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    sb_.write_config(text);
  }

  // The engines of this router (tests of other folders run theirs in the
  // same sandbox); anchored, so the shell running pgrep never matches itself.
  std::vector<int> engines() {
    const std::string here = sh_out("readlink /proc/self/ns/net");
    std::vector<int> out;
    const std::string pids = sh_out("pgrep -f '^sing-box run'");
    for (size_t at = 0; at < pids.size();) {
      size_t end = pids.find('\n', at);
      if (end == std::string::npos) end = pids.size();
      const std::string pid = pids.substr(at, end - at);
      if (!pid.empty() && sh_out("readlink /proc/" + pid + "/ns/net") == here) out.push_back(std::stoi(pid));
      at = end + 1;
    }
    return out;
  }
  std::string live(const char *part) { return read_text(sb_.tmp_dir() + "/kestrelix/sing-box.d/" + part); }

  sandbox sb_;
  pid_t ubusd_ = -1;
  pid_t daemon_ = -1;
};

TEST_F(SingboxReloadRuntime, ReReadChangeIsHotReloadedAndNewDnsRestarts) {
  ASSERT_NO_FATAL_FAILURE(start_applied());
  const std::vector<int> first = engines();
  ASSERT_EQ(first.size(), 1u) << sh_out("ps -eo pid,args");

  // Another proxy port: an outbound sing-box re-reads on SIGHUP.
  ASSERT_NO_FATAL_FAILURE(edit("socks5://127.0.0.1:1080#local", "socks5://127.0.0.1:1081#local"));
  ASSERT_NO_FATAL_FAILURE(reload_singbox());
  ASSERT_TRUE(sandbox::wait_for(daemon_, kReloadDone, kApplyWait)) << log_of(daemon_);
  EXPECT_EQ(sandbox::count(daemon_, "[daemon] ubus singbox reload"), 1);
  EXPECT_EQ(sandbox::count(daemon_, "[config_reload] sing-box hot-reloaded via SIGHUP"), 1) << log_of(daemon_);
  EXPECT_EQ(sandbox::count(daemon_, "[config_reload] sing-box restarted successfully"), 0);
  EXPECT_EQ(engines(), first);
  EXPECT_NE(sh_out("cat " + sb_.tmp_dir() + "/kestrelix/sing-box.d/*.json").find("1081"), std::string::npos);
  EXPECT_EQ(sh("nft list table inet kestrelix >/dev/null 2>&1"), 0);

  // Another DNS upstream: the new DNS part restarts sing-box.
  ASSERT_NO_FATAL_FAILURE(edit("option dns_server '127.0.0.88'", "option dns_server '127.0.0.89'"));
  ASSERT_NO_FATAL_FAILURE(reload_singbox());
  ASSERT_TRUE(sandbox::wait_for(daemon_, kReloadDone, kApplyWait, 2)) << log_of(daemon_);
  EXPECT_EQ(sandbox::count(daemon_, "[config_reload] sing-box restarted successfully"), 1) << log_of(daemon_);
  const std::vector<int> second = engines();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
  EXPECT_NE(live("10-dns.json").find("127.0.0.89"), std::string::npos) << live("10-dns.json");
  // The cutover guard is gone after both.
  EXPECT_EQ(sandbox::count(daemon_, "failed to remove cutover guard"), 0);

  ASSERT_EQ(kill(daemon_, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(daemon_, kStopWait), 0);
  daemon_ = -1;
}

TEST_F(SingboxReloadRuntime, StoppedRuntimeGetsItsFilesAndADeadEngineIsLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(start_applied());
  const std::string stop_reply = call_when_idle("stop_singbox");
  ASSERT_EQ(stop_reply.find(R"("success":true)"), 1u) << stop_reply;
  ASSERT_TRUE(engines().empty());

  ASSERT_NO_FATAL_FAILURE(edit("socks5://127.0.0.1:1080#local", "socks5://127.0.0.1:1081#local"));
  ASSERT_NO_FATAL_FAILURE(reload_singbox());
  ASSERT_TRUE(sandbox::wait_for(daemon_, "[config_reload] sing-box reload skipped: sing-box manually stopped", kApplyWait))
      << log_of(daemon_);
  EXPECT_TRUE(engines().empty());
  EXPECT_NE(sh_out("cat " + sb_.tmp_dir() + "/kestrelix/sing-box.d/*.json").find("1081"), std::string::npos);
  EXPECT_EQ(access((sb_.tmp_dir() + "/kestrelix/status.json").c_str(), F_OK), 0);
  EXPECT_NE(read_text(sb_.tmp_dir() + "/kestrelix/runtime_state.json").find("singbox_stopped"), std::string::npos);

  // Started again, then the engine dies: the reload says so and keeps the
  // files the dead engine had. The kill waits for the health run that
  // follows the start, which would otherwise find the engine dead and
  // recover it before the reload.
  const std::string health_run = "[daemon] Health run completed: caller=";
  const int health_runs = sandbox::count_prefix(daemon_, health_run);
  ASSERT_EQ(call_when_idle("start_singbox"), R"({"success":true})");
  ASSERT_TRUE(sandbox::wait_for(daemon_, kApplied, kApplyWait, 2)) << log_of(daemon_);
  ASSERT_TRUE(eventually([&] { return sandbox::count_prefix(daemon_, health_run) > health_runs; }, kApplyWait))
      << log_of(daemon_);
  const std::vector<int> running = engines();
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(kill(running[0], SIGKILL), 0);
  for (int i = 0; i < 100 && !engines().empty(); ++i) usleep(100000);
  ASSERT_TRUE(engines().empty());
  const std::string before = sh_out("cat " + sb_.tmp_dir() + "/kestrelix/sing-box.d/*.json");
  ASSERT_NO_FATAL_FAILURE(edit("socks5://127.0.0.1:1081#local", "socks5://127.0.0.1:1082#local"));
  ASSERT_NO_FATAL_FAILURE(reload_singbox());
  ASSERT_TRUE(sandbox::wait_for(daemon_,
                                "[config_reload] sing-box reload failed: sing-box is not running; start it explicitly",
                                kApplyWait))
      << log_of(daemon_);
  EXPECT_EQ(sh_out("cat " + sb_.tmp_dir() + "/kestrelix/sing-box.d/*.json"), before);
  EXPECT_TRUE(engines().empty());
}

// A changed TrustTunnel section needs its helper restarted, which only the
// engine reload does: the sing-box reload hands over to it.
TEST_F(SingboxReloadRuntime, HelperChangeEscalatesToTheEngineReload) {
  sb_.write_config(read_text(sb_.config()) +
                   "\nconfig engine 'engine'\n\toption trusttunnel_path '" KX_DOUBLES_BIN_DIR "/trusttunnel_client'\n"
                   "\nconfig section 'tunnel'\n\toption name 'Tunnel'\n\toption enabled '1'\n"
                   "\toption connection_type 'proxy'\n\toption proxy_config_type 'trusttunnel'\n"
                   "\toption tt_hostname 'vpn.example.org'\n\toption tt_username 'user'\n"
                   "\toption tt_password 'first-password'\n\tlist tt_addresses '192.0.2.10:443'\n"
                   "\toption disable_fakeip '1'\n\tlist user_subnets '198.51.100.0/24'\n");
  ASSERT_NO_FATAL_FAILURE(start_applied());
  const std::string toml = sh_out("cat " + sb_.tmp_dir() + "/kestrelix/trusttunnel/*.toml");
  ASSERT_NE(toml.find("vpn.example.org"), std::string::npos) << log_of(daemon_);

  ASSERT_NO_FATAL_FAILURE(edit("option tt_hostname 'vpn.example.org'", "option tt_hostname 'vpn2.example.org'"));
  ASSERT_NO_FATAL_FAILURE(reload_singbox());
  ASSERT_TRUE(sandbox::wait_for(daemon_, "[daemon] sing-box reload escalated to engine reload", kApplyWait))
      << log_of(daemon_);
  EXPECT_TRUE(in_order(sandbox::texts(daemon_),
                       {"[daemon] ubus singbox reload",
                        "[config_reload] sing-box reload requires helper runtime changes or ready helpers "
                        "(trusttunnel_config_change); switching to full engine reload",
                        "[config_reload] Engine reload completed"}))
      << log_of(daemon_);
  EXPECT_NE(sh_out("cat " + sb_.tmp_dir() + "/kestrelix/trusttunnel/*.toml").find("vpn2.example.org"),
            std::string::npos);
  EXPECT_EQ(engines().size(), 1u);
}

}  // namespace
