// The whole data path in the test's own network namespace: a LAN client
// behind "br-lan", the generated table, policy routing and a transparent
// listener on 127.0.0.1:2154 standing in for the engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/environment.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_cutover_guard.h"
#include "firewall/nft_setup.h"
#include "firewall/policy_routing.h"
#include "firewall/route_localnet.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

namespace {

using net_test::sh;

json_ptr arr(const char *json) { return json_ptr(json_tokener_parse(json)); }

struct dataplane : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  std::string client, server;
  int listener = -1;

  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    client = net_test::unique_name("kxc");
    server = net_test::unique_name("kxs");
    ASSERT_EQ(sh("mkdir -p '" + root.path + "/var/run' '" + root.path + "/tmp/kestrelix' '" + root.path + "/etc/iproute2' '" +
                 root.path + "/proc/sys/net/ipv4/conf/all' && echo 0 > '" + root.path +
                 "/proc/sys/net/ipv4/conf/all/route_localnet' && touch '" + root.path + "/etc/iproute2/rt_tables'"),
              0);
    std::string c = client, s = server;
    ASSERT_EQ(sh("ip netns add " + c + " && ip netns add " + s +
                 " && ip link add br-lan type veth peer name lan0 netns " + c +
                 " && ip link add wan0 type veth peer name out0 netns " + s +
                 " && ip addr add 192.168.1.1/24 dev br-lan && ip link set br-lan up"
                 " && ip addr add 198.51.100.1/24 dev wan0 && ip link set wan0 up"
                 " && ip -n " + c + " addr add 192.168.1.2/24 dev lan0 && ip -n " + c + " link set lan0 up && ip -n " + c +
                 " link set lo up && ip -n " + c + " route add default via 192.168.1.1"
                 " && ip -n " + s + " addr add 198.51.100.2/24 dev out0 && ip -n " + s + " link set out0 up && ip -n " + s +
                 " link set lo up && ip -n " + s + " route add default via 198.51.100.1"
                 " && sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.route_localnet=1"),
              0);
    env.emplace(root.path);
    route_localnet_state_reset();
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ASSERT_EQ(setsockopt(listener, SOL_IP, IP_TRANSPARENT, &one, sizeof one), 0);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2154);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 8), 0);
  }
  void TearDown() override {
    if (listener >= 0) close(listener);
    sh("ip netns del " + client + " 2>/dev/null; ip netns del " + server + " 2>/dev/null");
    route_localnet_state_reset();
  }

  // Connects from the client in the background; the status file gets 0 on
  // success.
  std::string connect_from_client(const std::string &addr, int port, const std::string &tag) {
    std::string status = root.path + "/" + tag;
    sh("(ip netns exec " + client + " timeout 3 python3 -c \"import socket; socket.create_connection(('" + addr + "', " +
       std::to_string(port) + "), 2)\"; echo $? > '" + status + "') &");
    return status;
  }
  // The original destination of a connection the listener accepted within
  // the wait, or "".
  std::string accepted_destination(int wait_ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return "";
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return "";
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    close(fd);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
  }
  int wait_status(const std::string &path) {
    for (int i = 0; i < 50; i++) {
      std::string s = slurp(path);
      if (!s.empty()) return std::stoi(s);
      usleep(100000);
    }
    return -1;
  }
};

// Disabled: passes alone, but missed the connection once on a loaded machine
// (the SYN never reached the listener within 5 s); not yet understood.
TEST_F(dataplane, DISABLED_MarkedTrafficReachesTheListenerAndTheGuardHoldsIt) {
  config_record_ptr c(new config_record());
  c->source_network_interfaces = arr(R"(["br-lan"])");
  c->global_excluded_src_ips = arr("[]");
  c->desync_mark = std::string("0x40000000");
  section_record_ptr s(new section_record());
  s->uci_name = "main";
  s->disable_fakeip = true;
  s->user_subnets = arr(R"(["203.0.113.0/24"])");
  c->sections.push_back(std::move(s));
  std::string text;
  ASSERT_EQ(config_nftables_render_batch(c.get(), text), 0);
  nft_batch_ptr b = nft_batch_begin();
  nft_batch_add(b.get(), "%s", text.c_str());
  ASSERT_EQ(nft_batch_apply(std::move(b)), 0);
  ASSERT_EQ(routing_setup_policy(0x10000, false, c->source_network_interfaces.get()), 0);
  std::string in_set = connect_from_client("203.0.113.5", 80, "a");
  EXPECT_EQ(accepted_destination(5000), "203.0.113.5:80");
  EXPECT_EQ(wait_status(in_set), 0);

  int armed = 0;
  ASSERT_EQ(nft_arm_tproxy_cutover_guard("kestrelix", &armed), 0);
  ASSERT_EQ(armed, 1);
  std::string held = connect_from_client("203.0.113.5", 80, "c");
  EXPECT_EQ(accepted_destination(2500), "");
  EXPECT_NE(wait_status(held), 0);
  ASSERT_EQ(nft_disarm_tproxy_cutover_guard(), 0);
  EXPECT_EQ(routing_teardown_policy(0x10000, 100), 0);
}

}  // namespace
