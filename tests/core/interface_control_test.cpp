// Interface control through stand-in ifup/ifdown/service scripts and the real
// `ip`, addresses of real links in a private namespace, host:port texts, the
// private DNS query against a local fake server, and TCP listeners.
#include "core/interface_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "platform/unique_fd.h"
#include "net_test_env.h"

using namespace net_test;

namespace {

class InterfaceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enter_private_netns());
    char tmpl[] = "/tmp/kx-ifctl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    env.reset();
    if (!saved_path.empty()) setenv("PATH", saved_path.c_str(), 1);
    sh("rm -rf '" + dir + "'");
  }
  // Puts stand-in programs first on PATH; each logs "<name> <args>" to calls.
  void fake_program(const std::string &name, int status) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << dir << "/calls'\nexit " << status << "\n";
    chmod(path.c_str(), 0755);
    if (saved_path.empty()) {
      saved_path = getenv("PATH");
      setenv("PATH", (dir + ":" + saved_path).c_str(), 1);
    }
  }
  std::string calls() const { return sh_out("cat '" + dir + "/calls' 2>/dev/null"); }

  log_capture logs;
  std::string dir, saved_path;
  std::optional<env_fake_scope> env; // a clock the test drives, where one is needed
};

TEST_F(InterfaceControlTest, IfupIfdownAndServiceRunOnlyForSafeNames) {
  fake_program("ifup", 0);
  fake_program("ifdown", 1);
  fake_program("service", 0);
  EXPECT_EQ(network_ifup("wan"), 0);
  EXPECT_TRUE(logs.has("[network_manager] Bringing up interface: wan"));
  EXPECT_EQ(network_ifdown("wg0"), -1); // the tool failed
  EXPECT_TRUE(logs.has("Bringing down interface: wg0"));
  EXPECT_EQ(network_service_restart("dnsmasq"), 0);
  EXPECT_EQ(calls(), "ifup wan\nifdown wg0\nservice dnsmasq restart\n");

  EXPECT_EQ(network_ifup("wan;touch /tmp/x"), -1);
  EXPECT_TRUE(logs.has("network_ifup: Invalid interface name"));
  EXPECT_EQ(network_ifdown("$(reboot)"), -1);
  EXPECT_TRUE(logs.has("network_ifdown: Invalid interface name"));
  EXPECT_EQ(network_ifup(nullptr), -1);
  EXPECT_TRUE(logs.has("network_ifup: NULL interface"));
  EXPECT_EQ(network_ifdown(nullptr), -1);
  EXPECT_TRUE(logs.has("network_ifdown: NULL interface"));
  EXPECT_EQ(network_service_restart("dnsmasq; reboot"), -1);
  EXPECT_EQ(network_service_restart(std::string(65, 'a').c_str()), -1);
  EXPECT_EQ(network_service_restart(""), -1);
  EXPECT_TRUE(logs.has("network_service_restart: Invalid service name"));
  EXPECT_EQ(calls(), "ifup wan\nifdown wg0\nservice dnsmasq restart\n");
}

std::vector<int> g_sleeps;

TEST_F(InterfaceControlTest, RestartBringsTheInterfaceUpEvenWhenDownFails) {
  fake_program("ifup", 0);
  fake_program("ifdown", 3);
  g_sleeps.clear();
  env.emplace("", env_time::frozen);
  (*env)->on_sleep([](int64_t ns) { g_sleeps.push_back(static_cast<int>(ns / 1000000)); });
  EXPECT_EQ(network_restart("lan"), 0);
  EXPECT_TRUE(logs.has("Restarting interface: lan"));
  EXPECT_TRUE(logs.has("Failed to bring down interface lan"));
  EXPECT_EQ(g_sleeps, std::vector<int>{5000});
  EXPECT_EQ(calls(), "ifdown lan\nifup lan\n");
  EXPECT_EQ(network_restart(nullptr), -1);
  // A name that is no interface name is refused before the pause and any command.
  EXPECT_EQ(network_restart("lan;reboot"), -1);
  EXPECT_TRUE(logs.has("network_restart: Invalid interface name"));
  EXPECT_EQ(g_sleeps, std::vector<int>{5000});
  EXPECT_EQ(calls(), "ifdown lan\nifup lan\n");
}

TEST_F(InterfaceControlTest, LinkStateFromIpOutput) {
  veth_peer link(91);
  ASSERT_TRUE(link.ok);
  // Loopback prints "<LOOPBACK,UP,LOWER_UP> ... state UNKNOWN".
  EXPECT_EQ(network_is_interface_up("lo"), 1);
  EXPECT_EQ(network_is_interface_up(link.local.c_str()), 1);
  ASSERT_EQ(sh("ip link set " + link.local + " down"), 0);
  EXPECT_EQ(network_is_interface_up(link.local.c_str()), 0);
  EXPECT_TRUE(logs.has("Interface " + link.local + " exists but not UP"));
  EXPECT_EQ(network_is_interface_up("nosuch0"), 0);
  EXPECT_TRUE(logs.has("Interface nosuch0 not found"));
  EXPECT_EQ(network_is_interface_up("lo; reboot"), -1);
  EXPECT_TRUE(logs.has("network_is_interface_up: Invalid interface name"));
  EXPECT_EQ(network_is_interface_up(nullptr), -1);
}

std::string g_wait_link;
int g_wait_up_after = -1;
void sleep_and_maybe_raise(int64_t ns) {
  g_sleeps.push_back(static_cast<int>(ns / 1000000));
  if (static_cast<int>(g_sleeps.size()) == g_wait_up_after) sh("ip link set " + g_wait_link + " up");
}

TEST_F(InterfaceControlTest, WaitForInterfaceCountsWholeSeconds) {
  veth_peer link(92);
  ASSERT_TRUE(link.ok);
  ASSERT_EQ(sh("ip link set " + link.local + " down"), 0);
  g_sleeps.clear();
  g_wait_link = link.local;
  g_wait_up_after = -1;
  env.emplace("", env_time::frozen);
  (*env)->on_sleep(sleep_and_maybe_raise);

  EXPECT_EQ(network_wait_for_interface(link.local.c_str(), 10), -2);
  EXPECT_EQ(g_sleeps.size(), 10u);
  EXPECT_EQ(logs.count("exists but not UP"), 10); // ten tests
  for (int s : {2, 4, 6, 8})
    EXPECT_TRUE(logs.has("Still waiting for " + link.local + "... (" + std::to_string(s) + "/10 sec)")) << s;
  EXPECT_FALSE(logs.has("(10/10 sec)"));
  EXPECT_TRUE(logs.has("Timeout waiting for interface " + link.local + " to come up"));

  logs.clear();
  g_sleeps.clear();
  g_wait_up_after = 3;
  EXPECT_EQ(network_wait_for_interface(link.local.c_str(), 10), 0);
  EXPECT_TRUE(logs.has("Interface " + link.local + " is UP (waited 3 seconds)"));

  EXPECT_EQ(network_wait_for_interface("bad name", 3), -1);
  EXPECT_TRUE(logs.has("Error checking interface status"));
  EXPECT_EQ(network_wait_for_interface(nullptr, 3), -1);
}

TEST_F(InterfaceControlTest, HardwareAndIpv4Addresses) {
  veth_peer link(93);
  ASSERT_TRUE(link.ok);
  std::istringstream brief(sh_out("ip -br link show dev " + link.local));
  std::string name, state, mac;
  brief >> name >> state >> mac;

  char out[32];
  ASSERT_TRUE(interface_get_mac(link.local.c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), mac);
  EXPECT_FALSE(interface_get_mac("nosuch0", out, sizeof out));
  EXPECT_FALSE(interface_get_mac("0123456789abcdef", out, sizeof out));
  EXPECT_FALSE(interface_get_mac("", out, sizeof out));

  char ip[16];
  ASSERT_EQ(interface_get_ipv4(link.local.c_str(), ip), 0);
  EXPECT_STREQ(ip, "10.93.0.1");
  std::vector<iface_ipv4_t> all;
  ASSERT_EQ(network_list_ipv4_addresses(&all), 0);
  const auto listed = std::find_if(all.begin(), all.end(), [&](const iface_ipv4_t &a) { return a.name == link.local; });
  ASSERT_NE(listed, all.end());
  EXPECT_STREQ(listed->address, "10.93.0.1");
  EXPECT_STREQ(listed->netmask, "255.255.255.0");
  EXPECT_EQ(interface_get_ipv4("", ip), -1);
  EXPECT_EQ(interface_get_ipv4("nosuch0", ip), -1);
  // A name that merely begins like the interface is not the interface.
  EXPECT_EQ(interface_get_ipv4(link.local.substr(0, link.local.size() - 1).c_str(), ip), -1);
}

TEST_F(InterfaceControlTest, AddressListIncludesAliasesButNotLookalikes) {
  veth_peer link(94);
  ASSERT_TRUE(link.ok);
  const std::string lookalike = link.local + "9", lookalike_peer = unique_name("kxc");
  ASSERT_EQ(sh("ip addr add 10.94.1.1/24 dev " + link.local + " label " + link.local + ":1"), 0);
  ASSERT_EQ(sh("ip -6 addr add 2001:db8:94::1/64 dev " + link.local + " nodad"), 0);
  ASSERT_EQ(sh("ip link add " + lookalike + " type veth peer name " + lookalike_peer), 0);
  ASSERT_EQ(sh("ip addr add 10.94.2.1/24 dev " + lookalike + " && ip link set " + lookalike + " up"), 0);

  std::vector<iface_addr_t> list;
  ASSERT_EQ(network_list_interface_addresses(link.local.c_str(), &list), 0);
  std::set<std::string> v4, v6;
  for (const auto &a : list) (a.family == AF_INET ? v4 : v6).insert(a.address);
  EXPECT_EQ(list.size(), v4.size() + v6.size()); // each once
  EXPECT_EQ(v4, (std::set<std::string>{"10.94.0.1", "10.94.1.1"}));
  EXPECT_TRUE(v6.count("2001:db8:94::1"));
  bool link_local = false;
  for (const auto &a : v6)
    if (a.rfind("fe80:", 0) == 0) {
      link_local = true;
      EXPECT_EQ(a.substr(a.find('%')), "%" + link.local);
    }
  EXPECT_TRUE(link_local);

  EXPECT_EQ(network_list_interface_addresses("", &list), -1);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(network_list_interface_addresses("nosuch0", &list), 0);
  EXPECT_TRUE(list.empty());
  sh("ip link del " + lookalike);
}

TEST(ParseHostPortTest, Cases) {
  struct {
    const char *text;
    bool ok;
    const char *host;
    int port;
  } cases[] = {
      {"[2001:db8::1]:8443", true, "2001:db8::1", 8443},
      {"example.com:443", true, "example.com", 443},
      {"10.0.0.1:1", true, "10.0.0.1", 1},
      {"example.com", false, "", 443},
      {"2001:db8::1:443", false, "", 443},
      {"example.com:0", false, "", 443},
      {"example.com:65536", false, "", 443},
      {"example.com:", false, "", 443},
      {":443", false, "", 443},
      {"[]:443", false, "", 443},
      {"[2001:db8::1]", false, "", 443},
      {"[2001:db8::1]443", false, "", 443},
      {"", false, "", 443},
  };
  for (const auto &c : cases) {
    char host[64] = "junk";
    int port = 7;
    EXPECT_EQ(parse_host_port(c.text, host, sizeof host, &port), c.ok) << c.text;
    EXPECT_STREQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  char small[8];
  int port = 0;
  EXPECT_FALSE(parse_host_port("longhostname:80", small, sizeof small, &port));
  EXPECT_STREQ(small, "");
  EXPECT_TRUE(parse_host_port("short:80", small, sizeof small, &port));
  EXPECT_FALSE(parse_host_port(nullptr, small, sizeof small, &port));
}

// A DNS server on 127.0.0.53:53 that first sends a stray answer with another
// id, then a reply with a CNAME followed by the A record.
class fake_dns_server {
 public:
  explicit fake_dns_server(bool malformed) : malformed_(malformed) {
    sock_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.53", &addr.sin_addr);
    ok_ = sock_ && bind(sock_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    timeval tv{0, 100000};
    setsockopt(sock_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~fake_dns_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::string last_name() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_name_;
  }

 private:
  void run() {
    unsigned char buf[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 17) continue;
      std::string q(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
      std::string name;
      for (size_t p = 12; p < q.size() && q[p]; p += 1 + static_cast<unsigned char>(q[p]))
        name += (name.empty() ? "" : ".") + q.substr(p + 1, static_cast<unsigned char>(q[p]));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        last_name_ = name;
      }
      std::string reply = q;
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(0x80);
      reply[7] = 2; // two answers
      reply += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x05\x03www\x00", 17); // CNAME
      if (malformed_)
        reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x09\xc6\x33", 14); // rdata cut
      else
        reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc6\x33\x64\x07", 16);
      std::string stray = reply;
      stray[0] = static_cast<char>(stray[0] ^ 0x55);
      sendto(sock_.get(), stray.data(), stray.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
      sendto(sock_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
  }
  bool malformed_;
  std::mutex mutex_;
  std::string last_name_;
  unique_fd sock_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(InterfaceControlTest, ResolveThroughAGivenServerOrTheSystem) {
  char out[16];
  {
    fake_dns_server server(false);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(resolve_ipv4("probe.example.org", "127.0.0.53", out), 0);
    EXPECT_STREQ(out, "198.51.100.7");
    EXPECT_EQ(server.last_name(), "probe.example.org");
  }
  {
    fake_dns_server server(true);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(resolve_ipv4("probe.example.org", "127.0.0.53", out), -1);
  }
  EXPECT_EQ(resolve_ipv4("probe.example.org", "127.0.0", out), -1);
  EXPECT_EQ(resolve_ipv4("probe.example.org", "::1", out), -1);
  EXPECT_EQ(resolve_ipv4("bad host", "127.0.0.53", out), -1);
  EXPECT_EQ(resolve_ipv4("", nullptr, out), -1);
  ASSERT_EQ(resolve_ipv4("localhost", nullptr, out), 0);
  EXPECT_STREQ(out, "127.0.0.1");
}

TEST_F(InterfaceControlTest, ASilentServerGetsTwoQueriesAndTheirWholeWaits) {
  unique_fd silent(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.53", &addr.sin_addr);
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // The 2 x 5 s of waiting pass on a frozen clock.
  env.emplace("", env_time::frozen);
  const int64_t start = env_monotonic_ns();
  char out[16];
  EXPECT_EQ(resolve_ipv4("probe.example.org", "127.0.0.53", out), -1);
  EXPECT_EQ(env_monotonic_ns() - start, int64_t{10000} * 1000000);
  unsigned char buf[512];
  int queries = 0;
  while (recv(silent.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) ++queries;
  EXPECT_EQ(queries, 2);
}

// A socket listening on address:port (port 0 picks one); returns the port.
int listen_on(const char *address, unique_fd *sock) {
  sock->reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, address, &addr.sin_addr);
  if (bind(sock->get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(sock->get(), 4) != 0) return -1;
  socklen_t len = sizeof addr;
  getsockname(sock->get(), reinterpret_cast<sockaddr *>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST_F(InterfaceControlTest, ListenersByAddress) {
  ASSERT_EQ(sh("ip addr add 192.168.1.1/32 dev lo"), 0);
  unique_fd any, local, other, connected;
  int p_any = listen_on("0.0.0.0", &any);
  int p_local = listen_on("127.0.0.1", &local);
  int p_other = listen_on("192.168.1.1", &other);
  ASSERT_GT(p_any, 0);
  ASSERT_GT(p_local, 0);
  ASSERT_GT(p_other, 0);
  int p_closed = p_any == 65000 ? 65001 : 65000;

  int ports[] = {p_any, p_local, p_other, p_closed};
  bool flags[4] = {};
  bool all = true;
  ASSERT_EQ(tcp_ports_listening("127.0.0.1", ports, 4, flags, &all), 0);
  EXPECT_TRUE(flags[0]);
  EXPECT_TRUE(flags[1]);
  EXPECT_FALSE(flags[2]);
  EXPECT_FALSE(flags[3]);
  EXPECT_FALSE(all);
  ASSERT_EQ(tcp_ports_listening(nullptr, ports, 3, flags, &all), 0);
  EXPECT_TRUE(all);
  EXPECT_TRUE(tcp_port_listening("192.168.1.1", p_other));
  EXPECT_TRUE(tcp_port_listening("192.168.1.1", p_any));
  EXPECT_FALSE(tcp_port_listening("192.168.1.1", p_local));

  int odd[] = {0, 70000};
  ASSERT_EQ(tcp_ports_listening(nullptr, odd, 2, flags, &all), 0);
  EXPECT_FALSE(flags[0] || flags[1] || all);
  ASSERT_EQ(tcp_ports_listening("127.0.0.1", nullptr, 0, nullptr, &all), 0);
  EXPECT_TRUE(all);
  EXPECT_EQ(tcp_ports_listening("127.0.0.1", nullptr, 2, nullptr, &all), -1);
  EXPECT_EQ(tcp_ports_listening("localhost", ports, 1, nullptr, &all), -1);
  EXPECT_FALSE(tcp_port_listening("bad", p_any));
}

std::string own_process_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST_F(InterfaceControlTest, WaitForProcessAndPorts) {
  const std::string self = own_process_name();
  unique_fd late;
  // A port that starts listening during the wait's first pause.
  unique_fd probe;
  int port = listen_on("127.0.0.1", &probe);
  ASSERT_GT(port, 0);
  probe.reset(); // free it again; it listens later
  env.emplace("", env_time::real);
  int pauses = 0;
  (*env)->on_sleep([&](int64_t) {
    if (pauses++ > 0) return;
    late.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(late.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    bind(late.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(late.get(), 4);
  });
  EXPECT_EQ(process_ports_ready(self.c_str(), "127.0.0.1", &port, 1, nullptr), -1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_process_port_ready(self.c_str(), "127.0.0.1", port, 3000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_GE(pauses, 1) << "the port listened before the wait began";
  bool flag = false;
  EXPECT_EQ(process_ports_ready(self.c_str(), "127.0.0.1", &port, 1, &flag), 0);
  EXPECT_TRUE(flag);

  EXPECT_EQ(wait_process_port_ready(self.c_str(), "127.0.0.1", 0, 100), 0); // process only
  EXPECT_EQ(wait_process_port_ready(self.c_str(), "127.0.0.1", port, 0), -1);
  EXPECT_EQ(process_ports_ready(self.c_str(), nullptr, nullptr, 0, nullptr), 0);
}

TEST_F(InterfaceControlTest, AWaitForProcessAndPortsNeverEndsBeforeItsDeadline) {
  env.emplace("", env_time::frozen);
  struct wait_case {
    int64_t slow_check_ns;  // how much longer than its pause the first check takes
    int64_t min_ms, max_ms; // where the clock ends up
  } cases[] = {
      {0, 200, 200},          // four pauses of 50 ms
      {149300000, 200, 201}, // 0.7 ms are left after the first pause: one more pause of 1 ms
      {149999999, 200, 201}, // 1 ns left
      {150000000, 200, 200}, // exactly at the deadline
  };
  for (const wait_case &c : cases) {
    bool first = true;
    (*env)->on_sleep([&](int64_t) {
      if (first) (*env)->advance_ns(c.slow_check_ns);
      first = false;
    });
    const int64_t start = env_monotonic_ns();
    EXPECT_EQ(wait_process_port_ready("kx-no-such-proc", "127.0.0.1", 0, 200), -1);
    const int64_t took = env_monotonic_ns() - start;
    EXPECT_GE(took, c.min_ms * 1000000) << c.slow_check_ns;
    EXPECT_LE(took, c.max_ms * 1000000) << c.slow_check_ns;
  }
}

} // namespace
