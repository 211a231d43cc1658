// A router on which the daemon runs for the first time without sing-box:
// the first rebuild waits, the LAN keeps plain routing and DNS meanwhile,
// the start-up auto-install installs the engine from the package feed (the
// apk stand-in puts the engine stand-in in place as /usr/bin/sing-box), and
// the deferred rebuild then steers a LAN client's traffic through the
// section's real SOCKS5 server, as the far server sees it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_test_env.h"
#include "log_capture.h"
#include "package_test_env.h"
#include "proxy_servers.h"
#include "tests/apply/router_sandbox.h"
#include "tests/core/net_test_env.h"
#include "tests/daemon/daemon_sandbox.h"

namespace fs = std::filesystem;
using daemon_sandbox::eventually;
using daemon_sandbox::log_of;
using daemon_sandbox::sandbox;
using net_test::sh;
using net_test::sh_out;

namespace {

// The install, the lists and the engine's start under ASan on a busy machine.
constexpr int kInstallWait = 180000;
constexpr int kStopWait = 60000;
constexpr char kEngine[] = "/usr/bin/sing-box";
constexpr char kFarHost[] = "198.51.100.10";
constexpr char kProxyHost[] = "192.0.2.21";
constexpr int kFarPort = 8080;
// Below the router's /tmp.
const std::string kPkgRoot = "/tmp/pkg-root";
const std::string kPkgCalls = "/tmp/pkg-calls.log";
const std::string kStandInPath = "/tmp/path-without-sing-box";

class FreshRouterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb_));
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // The LAN ("br-lan" with a client namespace behind it) and a server
  // namespace holding the proxy's address and the far host, routed there.
  void build_networks() {
    lan_ = std::make_unique<net_test::veth_peer>(92, "br-lan");
    servers_ = std::make_unique<net_test::veth_peer>(93);
    ASSERT_TRUE(lan_->ok && servers_->ok);
    const std::string srv = "ip -n " + servers_->ns;
    ASSERT_EQ(sh("sysctl -qw net.ipv4.ip_forward=1"), 0);
    ASSERT_EQ(sh("ip -n " + lan_->ns + " route add default via " + lan_->local_ip), 0);
    ASSERT_EQ(sh(srv + " addr add " + kProxyHost + "/32 dev lo && " + srv + " addr add " + kFarHost + "/32 dev lo && " +
                 srv + " route add default via " + servers_->local_ip),
              0);
    ASSERT_EQ(sh("ip route add 192.0.2.0/24 via " + servers_->peer_ip + " && ip route add 198.51.100.0/24 via " +
                 servers_->peer_ip),
              0);
  }

  // /usr/bin of this router only (an overlay whose changes stay in the
  // test's tree), without sing-box; the daemon's PATH keeps every stand-in
  // but the engine's (links in the router's /tmp), so the package is the
  // only way an engine can arrive.
  void remove_engine() {
    const std::string upper = sb_.root() + "/usr-bin/upper", work = sb_.root() + "/usr-bin/work";
    fs::create_directories(upper);
    fs::create_directories(work);
    const std::string options = "lowerdir=/usr/bin,upperdir=" + upper + ",workdir=" + work;
    ASSERT_EQ(mount("kxusrbin", "/usr/bin", "overlay", 0, options.c_str()), 0) << strerror(errno);
    ASSERT_NE(access(kEngine, F_OK), 0);
    const std::string links = sb_.tmp_dir() + kStandInPath.substr(4);
    setenv("PATH", pkg_test::path_without(saved_path_, "sing-box", links, kStandInPath).c_str(), 1);
  }

  // The apk stand-in's root (in the router's /tmp, as the daemon sees it at
  // kPkgRoot): this test's repository configuration and architecture, the
  // router's own /usr, /lib, /run and /var (so what it installs lands where
  // the daemon looks). The feed offers "sing-box" only, whose archive
  // answers once `gate_` is gone.
  void offer_engine_package() {
    pkg_root_ = sb_.tmp_dir() + kPkgRoot.substr(4);
    for (const char *dir : {"usr", "lib", "run", "var"}) {
      fs::create_directories(pkg_root_);
      fs::create_symlink(std::string("/") + dir, pkg_root_ + "/" + dir);
    }
    feed_dir_ = http_test::temp_dir();
    ASSERT_FALSE(feed_dir_.empty());
    feed_ = http_test::start_fixture_server(feed_dir_);
    ASSERT_TRUE(feed_.ok());
    const std::string url = "http://127.0.0.1:" + std::to_string(feed_.port()) + "/fixture";
    ASSERT_TRUE(pkg_test::write_text(pkg_root_ + "/etc/apk/repositories.d/distfeeds.list", url + "\n"));
    ASSERT_TRUE(pkg_test::write_text(pkg_root_ + "/etc/apk/arch", std::string(pkg_test::kArch) + "\n"));
    gate_ = sb_.root() + "/archive-gate";
    ASSERT_TRUE(pkg_test::write_text(gate_, ""));
    const std::string engine = slurp(std::string(KX_DOUBLES_BIN_DIR) + "/sing-box");
    ASSERT_FALSE(engine.empty());
    http_test::fixture_answer held;
    held.hold_while = gate_;
    pkg_test::write_feed(pkg_test::backend::apk, feed_dir_,
                         {{"sing-box", "1.11.4-r1", pkg_test::kArch, {}, {{kEngine, 0755, engine}}}}, held);
  }

  std::vector<std::string> package_calls() const {
    std::vector<std::string> out;
    std::istringstream lines(slurp(sb_.tmp_dir() + kPkgCalls.substr(4)));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  bool engine_package_download_started() const {
    for (const std::string &call : package_calls())
      if (call.rfind("apk ", 0) == 0 && call.find(" add ") != std::string::npos && call.ends_with(" sing-box"))
        return true;
    return false;
  }

  // The address the far host answers a LAN client's connection from: the
  // client's own (plain routing) or the proxy's (steered).
  std::string far_host_sees() { return proxy_servers::tcp_exchange(lan_->ns, kFarHost, kFarPort); }

  sandbox sb_;
  std::string saved_path_, pkg_root_, feed_dir_, gate_;
  http_test::peer feed_;
  std::unique_ptr<net_test::veth_peer> lan_, servers_;
};

TEST_F(FreshRouterInstall, StartUpInstallsTheEngineThenSteersTheLan) {
  ASSERT_NO_FATAL_FAILURE(build_networks());
  ASSERT_NO_FATAL_FAILURE(remove_engine());
  ASSERT_NO_FATAL_FAILURE(offer_engine_package());
  router_sandbox::dnsmasq_reaper reaper(sb_);
  http_test::peer uplink_dns = http_test::start_dns("127.0.0.77", 53, {{"plain.kestrelix.test", "192.0.2.55"}});
  ASSERT_TRUE(uplink_dns.ok());
  proxy_servers::ns_process proxy =
      proxy_servers::start_microsocks(servers_->ns, kProxyHost, 1080, "kxuser", "kxsecret");
  ASSERT_TRUE(proxy.running());
  proxy_servers::witness far(servers_->ns, kFarPort);
  ASSERT_TRUE(far.ok());
  sb_.write_config(daemon_sandbox::read_text(sb_.config()) +
                   "\nconfig section 'alpha'\n\toption enabled '1'\n\toption connection_type 'proxy'\n"
                   "\toption proxy_config_type 'url'\n"
                   "\toption proxy_string 'socks5://kxuser:kxsecret@192.0.2.21:1080#alpha'\n"
                   "\toption disable_fakeip '1'\n\tlist user_subnets '198.51.100.0/26'\n");

  const pid_t pid =
      sb_.start({"-v", "daemon"}, {"KX_PKG_ROOT=" + kPkgRoot, "KX_PKG_CALLS=" + kPkgCalls});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid,
                                "[daemon] Startup apply: sing-box runtime is still absent, deferring first cold-start "
                                "rebuild until startup auto-install",
                                kInstallWait))
      << log_of(pid);

  // The router's own dnsmasq, as the platform runs it before any of this.
  ASSERT_EQ(sh("nsenter --mount=/proc/" + std::to_string(pid) + "/ns/mnt /etc/init.d/dnsmasq start"), 0);

  // The engine's archive is on its way and held: the router still routes
  // plainly and its DNS answers.
  ASSERT_TRUE(eventually([&] { return engine_package_download_started(); }, kInstallWait))
      << log_of(pid) << testing::PrintToString(package_calls());
  EXPECT_EQ(far_host_sees(), "seen " + lan_->peer_ip);
  char answer[64] = "";
  EXPECT_TRUE(eventually(
      [&] {
        return http_test::udp_dns_query("plain.kestrelix.test", lan_->local_ip.c_str(), 53, 1, answer, sizeof answer) ==
                   0 &&
               std::string(answer) == "192.0.2.55";
      },
      kStopWait))
      << answer;
  EXPECT_NE(sh("nft list table inet kestrelix >/dev/null 2>&1"), 0) << "nothing is steered before the engine exists";

  ASSERT_EQ(unlink(gate_.c_str()), 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kInstallWait))
      << log_of(pid);
  EXPECT_EQ(access(kEngine, X_OK), 0);
  EXPECT_EQ(sandbox::count(pid, "[kestrelix] sing-box runtime is now available via sing-box"), 1) << log_of(pid);
  EXPECT_NE(slurp(sb_.package_db()).find("P:sing-box\n"), std::string::npos) << slurp(sb_.package_db());

  // The engine may still be settling right after the apply.
  std::string seen;
  EXPECT_TRUE(eventually([&] { return (seen = far_host_sees()) == std::string("seen ") + kProxyHost; }, kInstallWait))
      << seen << "\n" << log_of(pid);
  bool through_proxy = false;
  for (const std::string &line : far.seen()) through_proxy |= line == std::string("tcp ") + kProxyHost + " -> " + kFarHost;
  EXPECT_TRUE(through_proxy) << testing::PrintToString(far.seen());

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0);
}

}  // namespace
