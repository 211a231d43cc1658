// The whole data path in the test's own network namespace: a LAN client
// behind "br-lan", a server outside, the generated table, policy routing and
// a transparent listener on 127.0.0.1:2154 standing in for the engine.
//
// The client's and the server's sockets are made inside their namespaces
// and driven from this process: no interpreter starts on the path, and every
// wait for traffic that must flow has a budget far above what a SYN, its
// retransmissions and an ARP exchange need on a loaded machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/apply_build.h"
#include "core/environment.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_config.h"
#include "firewall/nft_cutover_guard.h"
#include "firewall/nft_intervals.h"
#include "firewall/nft_list_ranges.h"
#include "firewall/nft_setup.h"
#include "firewall/policy_routing.h"
#include "firewall/route_localnet.h"
#include "lists/list_names.h"
#include "log_capture.h"
#include "platform/unique_fd.h"
#include "tests/core/net_test_env.h"
#include "tests/firewall/shaped_cidrs.h"
#include "tests/platform/ubus_test_util.h"

namespace {

using net_test::sh;

constexpr int kFlowBudgetMs = 30000;  // traffic that must flow
constexpr int kHoldWindowMs = 3000;   // traffic that must not, watched this long

config_list arr(const char *json) { return config_list_from_json(json_ptr(json_tokener_parse(json)).get()); }

sockaddr_in ipv4(const char *addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// A TCP socket made inside the named namespace (it stays there), used from
// this thread's own namespace.
unique_fd socket_in(const std::string &ns) {
  unique_fd self(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  unique_fd target(open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!self || !target || setns(target.get(), CLONE_NEWNET) != 0) return unique_fd();
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (setns(self.get(), CLONE_NEWNET) != 0) abort();  // the test cannot go on elsewhere
  return fd;
}

// The connection a listener accepts within the wait; none when nothing came.
unique_fd accept_within(int listener, int wait_ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, wait_ms) != 1) return unique_fd();
  return unique_fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// 1 connected, 0 still pending after the wait, -1 failed.
int connect_state(int fd, int wait_ms) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, wait_ms) != 1) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 1 : -1;
}

std::string local_address(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

// Deletes the rules of chain mangle that match `set` (the IPv4 set of
// that name) unless they hold `kept`; how many went.
int delete_rules_naming(const std::string &set, const std::string &kept) {
  std::istringstream chain(net_test::sh_out("nft -a list chain inet kestrelix mangle"));
  int deleted = 0;
  for (std::string line; std::getline(chain, line);) {
    const size_t handle = line.rfind("# handle ");
    if (line.find("ip daddr @" + set + " ") == std::string::npos || line.find(kept) != std::string::npos ||
        handle == std::string::npos)
      continue;
    deleted += sh("nft delete rule inet kestrelix mangle handle " + line.substr(handle + 9)) == 0;
  }
  return deleted;
}

struct dataplane : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  std::string client, server;
  unique_fd listener, outside;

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
    // The engine's transparent listener, and a server outside every set.
    listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int one = 1;
    ASSERT_EQ(setsockopt(listener.get(), SOL_IP, IP_TRANSPARENT, &one, sizeof one), 0);
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = ipv4("127.0.0.1", 2154);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener.get(), 8), 0);
    outside = socket_in(server);
    ASSERT_TRUE(outside);
    sockaddr_in o = ipv4("198.51.100.2", 80);
    ASSERT_EQ(bind(outside.get(), reinterpret_cast<sockaddr *>(&o), sizeof o), 0);
    ASSERT_EQ(listen(outside.get(), 8), 0);
  }
  void TearDown() override {
    listener.reset();
    outside.reset();
    sh("ip netns del " + client + " 2>/dev/null; ip netns del " + server + " 2>/dev/null");
    route_localnet_state_reset();
  }

  // A connect from the LAN client, left to complete in the background.
  unique_fd connect_from_client(const char *addr, int port) {
    unique_fd fd = socket_in(client);
    sockaddr_in to = ipv4(addr, port);
    if (fd && connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) fd.reset();
    return fd;
  }
};

TEST_F(dataplane, MarkedTrafficReachesTheListenerAndTheGuardHoldsIt) {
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
  apply_build build(*c);
  ASSERT_EQ(config_nftables_render_batch(c.get(), build, text), 0);
  nft_batch_ptr b = nft_batch_begin();
  nft_batch_add(b.get(), "%s", text.c_str());
  ASSERT_EQ(nft_batch_apply(std::move(b)), 0);
  ASSERT_EQ(routing_setup_policy(0x10000, false, config_list_to_json(c->source_network_interfaces).get()), 0);

  // An address in the section's set reaches the listener with its original
  // destination; one outside every set reaches the server.
  unique_fd in_set = connect_from_client("203.0.113.5", 80);
  ASSERT_TRUE(in_set);
  unique_fd accepted = accept_within(listener.get(), kFlowBudgetMs);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(local_address(accepted.get()), "203.0.113.5:80");
  EXPECT_EQ(connect_state(in_set.get(), kFlowBudgetMs), 1);
  unique_fd direct = connect_from_client("198.51.100.2", 80);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(accept_within(outside.get(), kFlowBudgetMs));
  EXPECT_EQ(connect_state(direct.get(), kFlowBudgetMs), 1);
  EXPECT_FALSE(accept_within(listener.get(), 0));

  // The armed guard holds both kinds: nothing arrives, the connects stay
  // pending (their SYNs are dropped, not refused).
  int armed = 0;
  ASSERT_EQ(nft_arm_tproxy_cutover_guard("kestrelix", &armed), 0);
  ASSERT_EQ(armed, 1);
  unique_fd held_in_set = connect_from_client("203.0.113.6", 80);
  unique_fd held_direct = connect_from_client("198.51.100.2", 80);
  ASSERT_TRUE(held_in_set && held_direct);
  EXPECT_FALSE(accept_within(listener.get(), kHoldWindowMs));
  EXPECT_FALSE(accept_within(outside.get(), 0));
  EXPECT_EQ(connect_state(held_in_set.get(), 0), 0);
  EXPECT_EQ(connect_state(held_direct.get(), 0), 0);

  // Disarmed, the same connects go through on their next SYN.
  ASSERT_EQ(nft_disarm_tproxy_cutover_guard(), 0);
  accepted = accept_within(listener.get(), kFlowBudgetMs);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(local_address(accepted.get()), "203.0.113.6:80");
  EXPECT_TRUE(accept_within(outside.get(), kFlowBudgetMs));
  EXPECT_EQ(connect_state(held_in_set.get(), kFlowBudgetMs), 1);
  EXPECT_EQ(connect_state(held_direct.get(), kFlowBudgetMs), 1);
  EXPECT_EQ(routing_teardown_policy(0x10000, 100), 0);
}

// A downloaded subnet list of a few hundred thousand entries on a section
// without FakeIP, loaded as the daemon loads it: the script, then the
// elements of the list's own set over the bulk path, the one set of the
// table holding the list. A client's connection to an address deep inside
// the list reaches the listener with its original destination, also once
// the section's own rules for the list are gone (through its rule for
// running without FakeIP alone, which matches the same set); with that set
// emptied, no rule of the section steers an address of the list any more.
// One to an address outside the list reaches the server directly.
TEST_F(dataplane, AddressInALargeSubnetListIsSteered) {
  nft_interval lan, server_net;
  ASSERT_TRUE(nft_interval_parse("192.168.1.0/24", false, lan));
  ASSERT_TRUE(nft_interval_parse("198.51.100.0/24", false, server_net));
  auto clear_of = [](const nft_interval &i, const nft_interval &o) { return i.last < o.first || i.first > o.last; };
  std::vector<nft_interval> listed;
  std::string json = R"({"version":3,"rules":[{"ip_cidr":["203.0.113.0/24")";
  for (const auto &cidr : shaped::cidrs(200000, false, 41)) {
    nft_interval i;
    if (!nft_interval_parse(cidr, false, i) || !clear_of(i, lan) || !clear_of(i, server_net)) continue;
    json += ",\"" + cidr + "\"";
    listed.push_back(i);
  }
  json += "]}]}";
  constexpr const char *kList = "https://lists.example/big-nets.json";
  ASSERT_EQ(sh("mkdir -p '" + root.path + "/tmp/kestrelix/rulesets'"), 0);
  std::ofstream(root.path + "/tmp/kestrelix/rulesets/" + build_list_tag("remote-ip", "main", kList) + ".json") << json;
  // Addresses deep inside the list: the middle entry's and two further on.
  auto address_in = [](const nft_interval &i) {
    char text[INET_ADDRSTRLEN];
    in_addr a{htonl(static_cast<uint32_t>(i.first + (i.last - i.first) / 2))};
    return std::string(inet_ntop(AF_INET, &a, text, sizeof text));
  };
  const std::string deep = address_in(listed[listed.size() / 2]), deeper = address_in(listed[listed.size() * 3 / 4]),
                    deepest = address_in(listed[listed.size() * 7 / 8]);

  config_record_ptr c(new config_record());
  c->source_network_interfaces = arr(R"(["br-lan"])");
  c->global_excluded_src_ips = arr("[]");
  c->desync_mark = std::string("0x40000000");
  section_record_ptr s(new section_record());
  s->uci_name = "main";
  s->disable_fakeip = true;
  s->user_subnet_lists = arr(R"(["https://lists.example/big-nets.json"])");
  c->sections.push_back(std::move(s));
  std::vector<std::string> live;
  std::vector<nft_deferred_set_action> deferred;
  nft_batch_ptr b;
  apply_build build(*c);
  nft_list_ranges_cache_clear();
  ASSERT_EQ(nft_config_generate(c.get(), build, nullptr, 0, {nullptr, &live, &deferred}, b), 0);
  std::string own_set;
  for (const nft_element_load &l : b->loads)
    if (l.intervals->size() > 1) {
      EXPECT_TRUE(own_set.empty()) << "the list loads into " << own_set << " and " << l.set;
      own_set = l.set;
    }
  ASSERT_EQ(own_set.rfind("usrl_main_", 0), 0u) << own_set;
  ASSERT_EQ(nft_batch_apply(std::move(b)), 0);
  nft_list_ranges_cache_clear();
  ASSERT_EQ(routing_setup_policy(0x10000, false, config_list_to_json(c->source_network_interfaces).get()), 0);

  unique_fd in_list = connect_from_client(deep.c_str(), 80);
  ASSERT_TRUE(in_list);
  unique_fd accepted = accept_within(listener.get(), kFlowBudgetMs);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(local_address(accepted.get()), deep + ":80");
  EXPECT_EQ(connect_state(in_list.get(), kFlowBudgetMs), 1);
  ASSERT_EQ(delete_rules_naming(own_set, "meta l4proto { tcp, udp }"), 3);
  unique_fd without_fakeip = connect_from_client(deeper.c_str(), 80);
  ASSERT_TRUE(without_fakeip);
  accepted = accept_within(listener.get(), kFlowBudgetMs);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(local_address(accepted.get()), deeper + ":80");
  ASSERT_EQ(sh("nft flush set inet kestrelix " + own_set), 0);
  unique_fd emptied = connect_from_client(deepest.c_str(), 80);
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(accept_within(listener.get(), kHoldWindowMs));
  unique_fd direct = connect_from_client("198.51.100.2", 80);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(accept_within(outside.get(), kFlowBudgetMs));
  EXPECT_EQ(connect_state(direct.get(), kFlowBudgetMs), 1);
  EXPECT_FALSE(accept_within(listener.get(), 0));
  EXPECT_EQ(routing_teardown_policy(0x10000, 100), 0);
}

}  // namespace
