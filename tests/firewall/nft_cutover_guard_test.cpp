// The cutover guard: queued texts against the recording backend, and arm /
// disarm against the real table in a private netns.
#include "firewall/nft_cutover_guard.h"

#include <gtest/gtest.h>

#include "core/environment.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_manager.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"
#include "tests/support/nft_recording_backend.h"

namespace {

struct guard_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  void SetUp() override {
    ASSERT_EQ(net_test::sh("mkdir -p '" + root.path + "/var/run'"), 0);
    env.emplace(root.path);
  }
  std::string text_of(nft_batch *b) {
    std::string t;
    nft_batch_read_text(b, t);
    return t;
  }
};

TEST_F(guard_fixture, ScanQueuesWholeHandlesOfTaggedLinesOnly) {
  nft_batch_ptr b = nft_batch_begin();
  int deletes = 0;
  ASSERT_EQ(nft_cutover_guard_queue_deletes(b.get(), "kestrelix", "mangle",
                                            "chain mangle {\n counter drop comment \"kestrelix-cutover-guard-transit\" "
                                            "# handle 4294967297\n counter return comment \"unrelated\" # handle 9\n}\n",
                                            &deletes),
            0);
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(text_of(b.get()), "delete rule inet kestrelix mangle handle 4294967297\n");
}

TEST_F(guard_fixture, MalformedHandlesFailTheScan) {
  for (const char *tail : {"# handle x1", "# handle 0", "# handle 12x", "no handle", "# handle 99999999999999999999"}) {
    nft_batch_ptr b = nft_batch_begin();
    std::string listing = std::string("drop comment \"kestrelix-cutover-guard-transit\" ") + tail + "\n";
    EXPECT_EQ(nft_cutover_guard_queue_deletes(b.get(), "kestrelix", "mangle", listing, nullptr), -1) << tail;
  }
}

TEST_F(guard_fixture, RulesLandInEvaluationOrder) {
  for (bool v6 : {true, false}) {
    nft_batch_ptr b = nft_batch_begin();
    ASSERT_EQ(nft_cutover_guard_add_rules(b.get(), "kestrelix", true, v6), 0);
    std::string t = text_of(b.get());
    EXPECT_EQ(t.find("flush chain"), std::string::npos);
    EXPECT_EQ(t.find("-local6\"") != std::string::npos, v6);
    size_t transit = t.find("guard-transit\""), local4 = t.find("guard-local4\""), local = t.find("guard-local\""),
           dnat = t.find("guard-dnat\""), out = t.find("insert rule inet kestrelix mangle_output counter return");
    // inserted at the head, so queued in reverse of evaluation order
    EXPECT_LT(transit, local4);
    EXPECT_LT(local4, local);
    EXPECT_LT(local, dnat);
    EXPECT_NE(out, std::string::npos);
  }
}

TEST_F(guard_fixture, ArmTwiceDisarmInTheKernel) {
  ASSERT_TRUE(net_test::enter_private_netns());
  log_capture_start();
  int armed = 7;
  EXPECT_EQ(nft_arm_tproxy_cutover_guard("kestrelix", &armed), 0);  // no table: nothing to guard
  EXPECT_EQ(armed, 0);
  EXPECT_EQ(nft_disarm_tproxy_cutover_guard(), 0);
  ASSERT_EQ(net_test::sh("nft 'add table inet kestrelix; add set inet kestrelix interfaces { type ifname; }; "
                         "add set inet kestrelix localv4 { type ipv4_addr; flags interval; auto-merge; }; "
                         "add chain inet kestrelix mangle { type filter hook prerouting priority -150; }; "
                         "add chain inet kestrelix mangle_output { type route hook output priority -150; }; "
                         "add rule inet kestrelix mangle counter'"),
            0);
  EXPECT_EQ(nft_cutover_guard_present(), 0);
  ASSERT_EQ(nft_arm_tproxy_cutover_guard("kestrelix", &armed), 0);
  EXPECT_EQ(armed, 1);
  ASSERT_EQ(nft_arm_tproxy_cutover_guard("kestrelix", &armed), 0);
  std::string listing = net_test::sh_out("nft list table inet kestrelix");
  size_t count = 0;
  for (size_t p = listing.find("kestrelix-cutover-guard"); p != std::string::npos;
       p = listing.find("kestrelix-cutover-guard", p + 1))
    count++;
  EXPECT_EQ(count, 5u) << listing;  // no localv6 in this table
  EXPECT_EQ(nft_cutover_guard_present(), 1);
  EXPECT_TRUE(logged("TPROXY dataplane paused (transit fail-closed, router output direct)"));
  EXPECT_EQ(nft_disarm_tproxy_cutover_guard(), 0);
  EXPECT_EQ(nft_cutover_guard_present(), 0);
  EXPECT_NE(net_test::sh_out("nft list chain inet kestrelix mangle").find("counter packets"), std::string::npos);
  // without the interfaces set the guard cannot be armed
  ASSERT_EQ(net_test::sh("nft delete set inet kestrelix interfaces"), 0);
  EXPECT_EQ(nft_arm_tproxy_cutover_guard("kestrelix", &armed), -1);
  EXPECT_TRUE(logged("Cannot arm cutover guard on incomplete live table kestrelix"));
  log_capture_stop();
}

}  // namespace
