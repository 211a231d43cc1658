// Shared ownership of route_localnet on a fake /proc/sys below the test root,
// with the runtime state document the daemon would leave behind.
#include "firewall/route_localnet.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/environment.h"
#include "firewall/route_localnet_reconcile.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

namespace {

struct localnet_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  std::string sw;
  void SetUp() override {
    sw = root.path + "/proc/sys/net/ipv4/conf/all/route_localnet";
    ASSERT_EQ(net_test::sh("mkdir -p '" + root.path + "/proc/sys/net/ipv4/conf/all' '" + root.path + "/tmp/kestrelix'"),
              0);
    set_switch("0\n");
    env.emplace(root.path);
    route_localnet_state_reset();
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    route_localnet_state_reset();
  }
  void set_switch(const std::string &v) { std::ofstream(sw) << v; }
  std::string value() {
    return slurp(sw).substr(0, 1);  // written in place like the real switch
  }
  void seed(const std::string &record) {
    std::ofstream(root.path + "/tmp/kestrelix/runtime_state.json") << "{ \"routing\": { \"route_localnet\": " << record
                                                                      << " } }";
  }
  std::string document() { return slurp(root.path + "/tmp/kestrelix/runtime_state.json"); }
};

TEST_F(localnet_fixture, LastReleaseWritesTheBaselineBack) {
  ASSERT_EQ(route_localnet_acquire(ROUTE_LOCALNET_POLICY), 0);
  EXPECT_EQ(value(), "1");
  ASSERT_EQ(route_localnet_acquire(ROUTE_LOCALNET_DNS_HIJACK), 0);
  EXPECT_EQ(route_localnet_release(ROUTE_LOCALNET_POLICY), 0);
  EXPECT_EQ(value(), "1");
  EXPECT_NE(document().find("\"owners\":2"), std::string::npos) << document();
  EXPECT_EQ(route_localnet_release(ROUTE_LOCALNET_POLICY), 0);  // not held: nothing
  EXPECT_EQ(route_localnet_release(ROUTE_LOCALNET_DNS_HIJACK), 0);
  EXPECT_EQ(value(), "0");
  EXPECT_EQ(document().find("route_localnet"), std::string::npos) << document();
}

// A daemon that died between the recorded intent and the switch.
TEST_F(localnet_fixture, PendingIntentsAreFinishedAtTheNextStart) {
  struct row {
    const char *record, *switch_before, *switch_after;
    bool record_kept;
  } rows[] = {
      {R"({ "owners": 1, "baseline": "0", "pending": "enable" })", "0", "1", true},
      {R"({ "owners": 0, "baseline": "0", "pending": "restore" })", "1", "0", false},
      {R"({ "owners": 7, "baseline": "0", "pending": "none" })", "1", "1", false},              // invalid: dropped
      {R"({ "owners": 1, "baseline": "0123456789abcdef", "pending": "none" })", "1", "1", false},  // 16 characters
  };
  for (const auto &r : rows) {
    route_localnet_state_reset();
    seed(r.record);
    set_switch(std::string(r.switch_before) + "\n");
    EXPECT_EQ(route_localnet_recover_pending(), 0) << r.record;
    EXPECT_EQ(value(), r.switch_after) << r.record;
    EXPECT_EQ(document().find("route_localnet") != std::string::npos, r.record_kept) << r.record << document();
    if (r.record_kept) {
      EXPECT_NE(document().find("\"pending\":\"none\""), std::string::npos);
    }
  }
}

TEST_F(localnet_fixture, StartupReconcileDropsSharesOfFeaturesThatAreGone) {
  seed(R"({ "owners": 3, "baseline": "0", "pending": "none" })");
  set_switch("1\n");
  EXPECT_EQ(route_localnet_reconcile(1, 0), 1);
  EXPECT_EQ(value(), "1");
  EXPECT_EQ(route_localnet_owners(), ROUTE_LOCALNET_DNS_HIJACK);
  EXPECT_EQ(route_localnet_reconcile(0, -1), 1);
  EXPECT_EQ(value(), "0");
  EXPECT_EQ(route_localnet_reconcile(0, 0), 0);
}

}  // namespace
