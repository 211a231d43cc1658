// global_check against a real applied runtime (the daemon applying the
// demonstration configuration in a private router, asked through the bus
// method diagnose as the owner asks it): the core, nft and routing lines
// pass; without the fwmark rule the routing line fails and the totals
// follow. And the TPROXY port line checks the port the running engine was
// given, not a fixed one.
#include "cli/global_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/string_utils.h"
#include "dns/dns_catalog_fixture.h"
#include "platform/json_ptr.h"
#include "run_binary.h"
#include "tests/apply/router_sandbox.h"
#include "tests/core/net_test_env.h"
#include "tests/daemon/daemon_sandbox.h"

using namespace daemon_sandbox;

namespace {

constexpr int kApplyWait = 90000;  // lists, staged build and the engine's start under ASan
constexpr int kCheckWait = 120000;
constexpr int kStopWait = 60000;

struct totals {
  int ok = -1, errors = -1, skipped = -1;
};

totals totals_of(const std::string &report) {
  totals t;
  const size_t at = report.find("TOTAL:");
  if (at != std::string::npos)
    sscanf(report.c_str() + at, "TOTAL:  OK: %d   Errors: %d   Skipped: %d", &t.ok, &t.errors, &t.skipped);
  return t;
}

bool has_line(const std::string &report, const std::string &line) {
  return report.find("\n" + line + "\n") != std::string::npos;
}

class GlobalCheckRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    router_sandbox::enter(sb_);
    if (HasFatalFailure()) return;
    ubusd_ = spawn_ubusd(sb_.bus_socket());
    ASSERT_GT(ubusd_, 0);
  }
  void TearDown() override {
    stop_process(ubusd_);
    net_test::sh("for f in " + sb_.run_dir() + "/dnsmasq/*.pid; do [ -f \"$f\" ] && kill \"$(cat \"$f\")\"; done; true");
  }
  // The report of global_check.
  std::string global_check() {
    json_ptr reply = diagnose("{}");
    json_object *output = reply ? json_object_object_get(reply.get(), "output") : nullptr;
    return output ? json_object_get_string(output) : "";
  }
  // A check that answers in JSON, as spaced JSON text.
  std::string check(const char *name) {
    json_ptr reply = diagnose(std::string(R"({"check":")") + name + "\"}");
    return reply ? json_object_to_json_string_ext(reply.get(), JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE)
                 : "";
  }
  // The reply of one diagnose; one refused as busy (the daemon's own work
  // still running) is asked again.
  json_ptr diagnose(const std::string &args) {
    run_result r;
    for (int i = 0; i < kCheckWait / 100; ++i) {
      r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus",
                     {"-s", sb_.bus_socket(), "-S", "-t", "120", "call", "kestrelix", "diagnose", args});
      if (r.status == 0) break;
      usleep(100 * 1000);
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return json_ptr(json_tokener_parse(r.out.c_str()));
  }
  sandbox sb_;
  pid_t ubusd_ = -1;
};

TEST_F(GlobalCheckRuntime, ReportsTheAppliedRuntimeAndAMissingFwmarkRule) {
  const pid_t daemon = sb_.start({"-v", "daemon"});
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(sandbox::wait_for(daemon, "[config_reload] Configuration applied successfully", kApplyWait));
  ASSERT_TRUE(sandbox::wait_for(daemon, "[daemon] ubus connected", kApplyWait));
  // The daemon watches links, addresses and routes, not rules, and its
  // health checks are off here: a rule deleted under it stays deleted
  // between the two reports.

  const std::string before = global_check();
  for (const char *line : {"Sing-box DNS Port        ✓ 127.0.0.42:53", "Sing-box TPROXY Port     ✓ :2154",
                           "NFT Table                ✓ inet kestrelix", "IP Rule (fwmark)         ✓ Active",
                           "TPROXY Local Route       ✓ Active"})
    EXPECT_TRUE(has_line(before, line)) << line << "\n" << before;
  EXPECT_NE(before.find("Sing-box Process         ✓ Running (PID: "), std::string::npos) << before;
  EXPECT_NE(before.find("NFT Chains+Rules         ✓ chains OK, mark 0x10000 matches"), std::string::npos) << before;
  EXPECT_NE(before.find("Route Table              ✓ "), std::string::npos) << before;

  // The routing and nft checks read the same router.
  const std::string routing = check("routing");
  for (const char *key : {"\"ip_rule_exist\": 1", "\"mark_rule_exist\": 1", "\"tproxy_route_exist\": 1",
                          "\"expected_fwmark\": \"0x10000\"", "\"needs_apply\": false"})
    EXPECT_NE(routing.find(key), std::string::npos) << key << "\n" << routing;
  const std::string nft = check("nft");
  for (const char *key : {"\"table_exist\": 1", "\"rules_mangle_exist\": 1", "\"rules_proxy_exist\": 1",
                          "\"applied_tproxy_mark\": 65536", "\"network_policy_needs_apply\": false"})
    EXPECT_NE(nft.find(key), std::string::npos) << key << "\n" << nft;

  ASSERT_EQ(net_test::sh("ip rule del fwmark 0x10000/0x10000 lookup 100"), 0) << net_test::sh_out("ip rule");
  EXPECT_NE(check("routing").find("\"mark_rule_exist\": 0"), std::string::npos);
  const std::string after = global_check();
  EXPECT_TRUE(has_line(after, "IP Rule (fwmark)         ✗ Not configured")) << after;
  const totals a = totals_of(before), b = totals_of(after);
  ASSERT_GE(a.ok, 0);
  EXPECT_LT(b.ok, a.ok) << before << after;
  EXPECT_GT(b.errors, a.errors) << before << after;
  EXPECT_NE(after.find(str_format("  ✗ Problems detected: %d\n", b.errors)), std::string::npos) << after;

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(daemon, kStopWait), 0);
}

// The engine listening for TPROXY on another port than the built-in one:
// the line names and tests that port.
TEST(GlobalCheck, TproxyPortLineFollowsTheRunningEngine) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  dns_catalog_root tree;
  std::filesystem::create_directories(tree.path("tmp/kestrelix/sing-box.d"));
  tree.write("tmp/kestrelix/sing-box.d/20-inbounds.json",
             R"({"inbounds":[{"tag":"tproxy-in","type":"tproxy","listen":"127.0.0.1","listen_port":)" +
                 std::to_string(port) + "}]}");
  testing::internal::CaptureStdout();
  cli_diagnostics_global_check(0, nullptr);
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has_line(report, "Sing-box TPROXY Port     ✓ :" + std::to_string(port))) << report;
  close(fd);
}

}  // namespace
