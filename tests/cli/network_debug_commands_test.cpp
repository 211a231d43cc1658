// The network debug commands as a user sees them: usage and argument errors
// without touching the network, ICMP through loopback, the Clash API
// delay time-out clamped before the request, and the interface health test
// on a small veth fixture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/debug_cli.h"
#include "daemon/daemon_unit_support.h"
#include "log_capture.h"
#include "http_test_env.h"
#include "tests/core/net_test_env.h"

namespace {

std::string run(std::vector<std::string> words) {
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  debug_cli_dispatch(static_cast<int>(words.size()), argv.data());
  return testing::internal::GetCapturedStdout();
}

class NetworkDebugCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net_test::enter_private_netns()); }
  daemon_test::tree tree;
};

TEST_F(NetworkDebugCommands, BadArgumentsAnswerWithoutANetworkRequest) {
  const std::string long_name(257, 'g');
  const struct {
    std::vector<std::string> words;
    const char *out;
  } cases[] = {
      {{"ping_check"}, "Usage: ping_check <host|internet|stats> ...\n"},
      {{"ping_check", "ping"}, "Unknown subcommand: ping\n"},
      {{"ping_check", "host", "lo"}, "Usage: ping_check host <interface> <ip/hostname> [timeout]\n"},
      {{"ping_check", "internet", "lo"}, "Usage: ping_check internet <interface> <host> [timeout]\n"},
      {{"ping_check", "internet", "lo", "127.0.0.1", "0"},
       "\n[TEST] Checking internet connectivity on interface: lo to host: 127.0.0.1 (timeout 0s)\n"
       "Result: 0 (DISCONNECTED)\n\n"},
      {{"ping_check", "stats", "lo"},
       "{\"success\":false,\"error\":\"Usage: ping_check stats <interface> <host> [timeout]\"}\n"},
      {{"ping_check", "stats", "lo", "localhost"}, "{\"success\":false,\"error\":\"Host unreachable\"}\n"},
      {{"ping_check", "stats", "lo;reboot", "127.0.0.1"}, "{\"success\":false,\"error\":\"Host unreachable\"}\n"},
      {{"ping_check", "raw"}, "{\"success\":false,\"error\":\"Usage: ping_check raw <host> [count] [timeout]\"}\n"},
      {{"clash_api"}, "{\"error\":\"Missing Clash API method\"}\n"},
      {{"clash_api", "get_all"}, "{\"error\":\"Unknown Clash API method: get_all\"}\n"},
      {{"clash_api", "set_group_proxy", "select"}, "{\"error\":\"Unknown Clash API method: set_group_proxy\"}\n"},
      {{"clash_api", "set_group_proxy", "", "node"}, "{\"error\":\"Empty group or proxy name\"}\n"},
      {{"clash_api", "get_group_latency", long_name}, "{\"error\":\"Invalid group name\"}\n"},
      {{"clash_api", "get_proxy_delay", ""}, "{\"error\":\"Invalid proxy name\"}\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.words.size() > 1 ? c.words[0] + " " + c.words[1] : c.words[0]);
    EXPECT_EQ(run(c.words), c.out);
  }
  EXPECT_EQ(logged_count("Invalid host (only IPv4 allowed): localhost"), 1);
  EXPECT_EQ(logged_count("Invalid interface name: lo;reboot"), 1);
}

TEST_F(NetworkDebugCommands, PingThroughAVeth) {
  net_test::veth_peer link(72, "kxping0");
  ASSERT_TRUE(link.ok);
  EXPECT_EQ(run({"ping_check", "host", "kxping0", link.peer_ip, "2"}),
            "\n[TEST] Pinging host: " + link.peer_ip + " on interface kxping0 (timeout 2s)\nResult: 1 (REACHABLE)\n\n");
  const std::string stats = run({"ping_check", "stats", "kxping0", link.peer_ip, "2"});
  EXPECT_EQ(stats.rfind("{\"success\":true,\"avg_time\":", 0), 0u) << stats;
  EXPECT_NE(stats.find("\"packet_loss\":0.0}"), std::string::npos) << stats;
  const std::string raw = run({"ping_check", "raw", link.peer_ip, "1"});
  EXPECT_EQ(raw.rfind("{\"success\":true,\"received\":true,\"min\":", 0), 0u) << raw;
  EXPECT_EQ(run({"ping_check", "raw", "not-an-address"}), "{\"success\":false,\"error\":\"ICMP ping failed\"}\n");
}

TEST_F(NetworkDebugCommands, DelayTimeOutsAreClampedBeforeTheRequest) {
  http_test::peer api = http_test::start_http();
  ASSERT_TRUE(api.ok());
  tree.write_package("config engine 'engine'\n\toption clash_api_port '" + std::to_string(api.port()) + "'\n");
  run({"clash_api", "get_proxy_delay", "node", "50"});
  run({"clash_api", "get_proxy_delay", "node", "999999"});
  run({"clash_api", "get_group_latency", "auto"});
  std::vector<std::string> timeouts;
  for (const json_ptr &record : api.records()) {
    json_object *path = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(record.get(), "path", &path));
    const std::string text = json_object_get_string(path);
    timeouts.push_back(text.substr(0, text.find('/', 1)) + " " + text.substr(text.rfind("timeout=")));
  }
  // The command clamps to 60 s; the request carries at most what the
  // engine's delay endpoint takes (a larger time-out is answered 400).
  EXPECT_EQ(timeouts, (std::vector<std::string>{"/proxies timeout=1000", "/proxies timeout=32767",
                                                "/group timeout=10000"}));
}

TEST_F(NetworkDebugCommands, BadInterfaceCheckOnAVethFixture) {
  net_test::veth_peer link(71, "kxdbg0");
  ASSERT_TRUE(link.ok);
  // Up with an address, but nothing answers on the probe port.
  tree.write_package("config settings 'settings'\n\toption enable_bad_interface_monitoring '1'\n"
                     "\tlist bad_interface_monitored_interfaces 'kxdbg0'\n"
                     "\tlist bad_interface_probe_targets '" + link.peer_ip + "'\n");
  EXPECT_EQ(run({"bad_interface_check", "kxdbg0"}),
            "Checking interface: kxdbg0\n❌ Interface kxdbg0 has problems (DOWN or no IP)\n");
  EXPECT_EQ(run({"bad_interface_check"}),
            "Checking Monitored Interfaces from UCI configuration...\n\n\n⚠️  Problems detected on monitored interfaces\n");
  EXPECT_EQ(logged_count("Bad interface detected, signaling caller for recovery"), 1);
  // "yes" does not switch the check on.
  tree.write_package("config settings 'settings'\n\toption enable_bad_interface_monitoring 'yes'\n"
                     "\tlist bad_interface_monitored_interfaces 'kxdbg0'\n");
  EXPECT_EQ(run({"bad_interface_check"}),
            "Checking Monitored Interfaces from UCI configuration...\n\n\n✅ All Monitored Interfaces are healthy\n");
  EXPECT_EQ(run({"bad_interface_check", "lo"}), "Checking interface: lo\n❌ Interface lo has problems (DOWN or no IP)\n");
}

}  // namespace
