// DSCP capture with the real tcpdump on a veth link of the test's own
// network namespace: the filter of the configured values, marked pings in
// the log, refused interface names, and a stop that meets a start.
#include "firewall/dscp_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/environment.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

using net_test::sh;
using net_test::sh_out;

struct dscp_fixture : ::testing::Test {
  uci_temp_tree tree;
  std::optional<env_fake_scope> env;
  std::optional<net_test::veth_peer> link;
  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    link.emplace(63);
    ASSERT_TRUE(link->ok);
    ASSERT_EQ(sh("mkdir -p '" + tree.root + "/usr/bin' && ln -s \"$(command -v tcpdump)\" '" + tree.root + "/usr/bin/tcpdump'"), 0);
    uci_temp_tree::write(tree.conf("kestrelix"),
                         "config engine 'engine'\n"
                         "\tlist source_network_interfaces '" + link->local + "'\n"
                         "\tlist source_network_interfaces '-i'\n"
                         "\tlist source_network_interfaces 'abcdefghijklmnop'\n"
                         "config section 'voice'\n\toption dscp_enabled '1'\n\toption dscp_value '46'\n"
                         "config section 'video'\n\toption enabled '1'\n\toption dscp_enabled '1'\n\toption dscp_value '10'\n"
                         "config section 'off'\n\toption enabled '0'\n\toption dscp_enabled '1'\n\toption dscp_value '20'\n"
                         "config section 'bad'\n\toption dscp_enabled '1'\n\toption dscp_value '64'\n");
    env.emplace(tree.root);
    log_capture_start();
  }
  void TearDown() override {
    dscp_capture_stop();
    log_capture_stop();
  }
  std::string log_path() const { return tree.root + DSCP_CAPTURE_LOG; }
};

TEST_F(dscp_fixture, MarkedPacketsReachTheLogAndStopLeavesNoTcpdump) {
  std::string filter, description;
  dscp_capture_filter(filter, description);
  EXPECT_EQ(filter, "(ip and ((ip[1] & 0xfc) == 0xb8 or (ip[1] & 0xfc) == 0x28)) or "
                    "(ip6 and ((ip6[0:2] & 0x0fc0) == 0x0b80 or (ip6[0:2] & 0x0fc0) == 0x0280))");
  EXPECT_EQ(description, "46,10");

  std::string error;
  ASSERT_EQ(dscp_capture_start(error), 0) << error;
  EXPECT_TRUE(logged("Rejecting invalid iface name: -i"));
  EXPECT_TRUE(logged("Rejecting invalid iface name: abcdefghijklmnop"));
  dscp_capture_status_info st;
  dscp_capture_get_status(st);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.pid_count, 1);
  EXPECT_EQ(st.ifaces, link->local);
  EXPECT_GT(st.remaining_sec, 0);

  // Marked and unmarked datagrams from the LAN side; only the marked ones
  // show.
  auto send = [&](int tos) {
    sh("ip netns exec " + link->ns + " python3 -c \"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
       "s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, " + std::to_string(tos) + "); s.sendto(b'x', ('" + link->local_ip + "', 9))\"");
  };
  std::string text;
  for (int i = 0; i < 100 && text.find("tos 0xb8") == std::string::npos; i++) {
    send(0xb8);
    send(0);
    usleep(50000);
    text = sh_out("cat '" + log_path() + "'");
  }
  EXPECT_NE(text.find("tos 0xb8"), std::string::npos) << text;
  EXPECT_EQ(text.find("tos 0x0,"), std::string::npos) << text;

  dscp_capture_stop();
  dscp_capture_get_status(st);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.log_size, 0);
  EXPECT_NE(access(log_path().c_str(), F_OK), 0);
  EXPECT_EQ(sh("pgrep -f '[t]cpdump -i " + link->local + "' >/dev/null"), 1);
}

TEST_F(dscp_fixture, AStopThatMeetsAStartStillStops) {
  for (int round = 0; round < 5; round++) {
    std::string error;
    std::thread starter([&] { dscp_capture_start(error); });
    dscp_capture_stop();
    starter.join();
    dscp_capture_stop();  // whichever ran first, a stop after the start ends it
    dscp_capture_status_info st;
    dscp_capture_get_status(st);
    EXPECT_FALSE(st.running);
    EXPECT_EQ(sh("pgrep -f '[t]cpdump -i " + link->local + "' >/dev/null"), 1);
  }
  // A start while one is under way is refused, never run twice.
  std::string e1, e2;
  std::thread a([&] { dscp_capture_start(e1); });
  std::thread b([&] { dscp_capture_start(e2); });
  a.join();
  b.join();
  dscp_capture_status_info st;
  dscp_capture_get_status(st);
  EXPECT_EQ(st.pid_count, 1);
}

TEST_F(dscp_fixture, StartRefusesAnUnsafeLogDirectory) {
  ASSERT_EQ(sh("rm -rf '" + tree.root + "/tmp/kestrelix' && mkdir -p '" + tree.root + "/elsewhere' && ln -s '" + tree.root + "/elsewhere' '" +
               tree.root + "/tmp/kestrelix'"),
            0);
  std::string error;
  EXPECT_EQ(dscp_capture_start(error), -1);
  EXPECT_EQ(error, "/tmp/kestrelix: not a root-owned directory");
}

}  // namespace
