// A router of its own for the tests that run the daemon's whole runtime: a
// private network and mount namespace with the platform firewall table, a
// /var for dnsmasq, the routing table names kept inside, rc.common, cron
// with an empty crontab, dnsmasq behind its init-script stand-in, an uplink
// resolver, the dhcp configuration and the sample router configuration with
// the engine's DNS on 127.0.0.88 (only the engine knows that upstream, so an
// answer from it came through the engine).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/netlink_utils.h"
#include "tests/core/net_test_env.h"
#include "tests/daemon/daemon_sandbox.h"
#include "tests/support/case_end.h"

namespace router_sandbox {

// The platform's dhcp configuration: dnsmasq forwarding to the uplink.
inline constexpr char kDhcp[] = "\nconfig dnsmasq\n\toption domainneeded '1'\n\toption port '53'\n\tlist server '127.0.0.77'\n\n";

// Where the running case was before it entered its router: its network
// and mount namespaces and its working directory; -1 while it has none.
struct case_home {
  int net = -1, mnt = -1, cwd = -1;
};
inline case_home &home() {
  static case_home at;
  return at;
}

// Takes the case back where it was, so the next case finds none of this
// router's links, routes and mounts (an engine a package put into its
// /usr/bin among them). Changing mount namespace is refused while another
// thread shares this one's file-system context: the process then stays in
// the router's mounts, as it did before it could leave.
inline void leave() {
  case_home &at = home();
  // The shared route socket belongs to the namespace being left.
  nl_shared_socket_close();
  if (at.net >= 0 && setns(at.net, CLONE_NEWNET) != 0) abort();  // the next case must not run in this one's network
  if (at.mnt >= 0 && setns(at.mnt, CLONE_NEWNS) == 0 && at.cwd >= 0 && fchdir(at.cwd) != 0) abort();
  for (int *fd : {&at.net, &at.mnt, &at.cwd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// `settings` holds extra option lines of the settings section. Fails the
// test fatally at the first step that does not work.
inline void enter(const daemon_sandbox::sandbox &sb, const std::string &settings = "") {
  using daemon_sandbox::mkdirs;
  using daemon_sandbox::read_text;
  using daemon_sandbox::write_text;
  using net_test::sh;
  ASSERT_NE(getenv("KX_TEST_SANDBOX"), nullptr) << "runs only in the router sandbox";
  case_home &at = home();
  if (at.net < 0) {
    at.net = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    at.mnt = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    at.cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at.net, 0);
    at_case_end(leave);
  }
  ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0);
  // The shared route socket of this process belongs to the namespace it left.
  nl_shared_socket_close();
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(sh("ip link set lo up"), 0);
  // The platform firewall (fw4) the daemon hooks its accept rule into.
  ASSERT_EQ(sh("nft 'add table inet fw4; add chain inet fw4 input { type filter hook input priority filter; }; "
               "add rule inet fw4 input ct state established accept'"),
            0);
  ASSERT_EQ(mount("kxvar", "/var", "tmpfs", 0, "mode=0755"), 0);
  // The routing table names the daemon registers stay in this router.
  // A process that enters a second router (a bench's next variant) finds the
  // first one's copy bound here, its directory since deleted: the copy comes
  // from what lies beneath, and nothing can be mounted on a deleted directory.
  umount2("/etc/iproute2", MNT_DETACH);
  mkdirs(sb.root() + "/iproute2");
  sh("cp -a /etc/iproute2/. " + sb.root() + "/iproute2/ 2>/dev/null");
  mkdirs("/etc/iproute2");
  ASSERT_EQ(mount((sb.root() + "/iproute2").c_str(), "/etc/iproute2", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(symlink("/run", "/var/run"), 0);
  const std::string tmp = "/etc/.rc.common." + std::to_string(getpid());
  ASSERT_EQ(sh("cp " KX_SOURCE_DIR "/tests/doubles/init.d/rc.common " + tmp), 0);
  ASSERT_EQ(rename(tmp.c_str(), "/etc/rc.common"), 0);
  // cron with its (empty) root crontab, for the parental-control flush jobs.
  mkdirs("/etc/crontabs");
  if (access("/etc/crontabs/root", F_OK) != 0) write_text("/etc/crontabs/root", "");
  sb.write_init_script("cron", "exit 0\n");
  write_text(sb.init_script("dnsmasq"), read_text(KX_SOURCE_DIR "/tests/doubles/init.d/dnsmasq"), 0755);
  mkdirs(sb.tmp_dir() + "/resolv.conf.d");
  write_text(sb.tmp_dir() + "/resolv.conf.d/resolv.conf.auto", "nameserver 127.0.0.77\n");
  sb.write_config(kDhcp, "dhcp");
  sb.write_config(read_text(KX_SOURCE_DIR "/scripts/demo-config/kestrelix") +
                  "\nconfig settings 'settings'\n\toption disable_startup_check '1'\n" + settings +
                  "\nconfig engine 'engine'\n\toption singbox_logging '1'\n\toption singbox_startup_timeout '5'\n"
                  "\toption dns_type 'udp'\n\toption dns_server '127.0.0.88'\n"
                  // The sing-box stand-in hands out no FakeIP addresses.
                  "\nconfig section 'example'\n\toption disable_fakeip '1'\n"
                  "\nconfig section 'office'\n\toption disable_fakeip '1'\n");
}

// The dnsmasq the daemon left running belongs to this router: it goes when
// the test does, by its own pid file (the daemon finds dnsmasq by name, so a
// leftover would be taken for the next test's).
class dnsmasq_reaper {
 public:
  explicit dnsmasq_reaper(const daemon_sandbox::sandbox &sb) : run_dir_(sb.run_dir()) {}
  ~dnsmasq_reaper() {
    net_test::sh("for f in " + run_dir_ + "/dnsmasq/*.pid; do [ -f \"$f\" ] && kill \"$(cat \"$f\")\"; done; true");
  }
  dnsmasq_reaper(const dnsmasq_reaper &) = delete;
  dnsmasq_reaper &operator=(const dnsmasq_reaper &) = delete;

 private:
  std::string run_dir_;
};

// The engines (sing-box stand-ins) running in this router's network
// namespace, one pid a line: tests of other folders run theirs in the same
// sandbox. Anchored, so the shell running pgrep never matches itself.
inline std::string engine_pids() {
  using net_test::sh_out;
  const std::string here = sh_out("readlink /proc/self/ns/net");
  std::string out;
  const std::string all = sh_out("pgrep -f '^sing-box run'");
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string pid = all.substr(at, end - at);
    at = end + 1;
    if (!pid.empty() && sh_out("readlink /proc/" + pid + "/ns/net") == here) out += pid + "\n";
  }
  return out;
}

// The names of the sets of table inet kestrelix in this router, in the
// table's order.
inline std::vector<std::string> kestrelix_set_names() {
  std::istringstream listing(net_test::sh_out("nft -t list table inet kestrelix 2>/dev/null"));
  std::vector<std::string> out;
  std::string word, name;
  for (std::string line; std::getline(listing, line);) {
    std::istringstream words(line);
    if (words >> word >> name && word == "set") out.push_back(name);
  }
  return out;
}

// What of the daemon's runtime is left in this router, one item a line:
// empty at the owner's baseline (dhcp as `dhcp`, no table inet kestrelix,
// no fwmark rule to table 100, no engine).
inline std::string runtime_leftovers(const daemon_sandbox::sandbox &sb, const std::string &dhcp = kDhcp) {
  using net_test::sh;
  using net_test::sh_out;
  std::string out;
  const std::string now = daemon_sandbox::read_text(sb.config("dhcp"));
  if (now != dhcp) out += "dhcp differs from the owner's:\n" + now + "\n";
  if (sh("nft list table inet kestrelix >/dev/null 2>&1") == 0) out += "table inet kestrelix\n";
  const std::string rules = sh_out("ip rule");
  if (rules.find("lookup 100") != std::string::npos || rules.find("lookup kestrelix") != std::string::npos)
    out += "policy rule:\n" + rules;
  const std::string engines = engine_pids();
  if (!engines.empty()) out += "engine pids: " + engines;
  return out;
}

}  // namespace router_sandbox
