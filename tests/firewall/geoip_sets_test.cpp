// GeoIP exclusion sets: content hashes and plans, population as one load of
// merged intervals (recorded, and in the test's own network namespace), and
// a live rebuild that keeps unchanged sets without a single element command.
#include "config/apply_build.h"
#include "firewall/geoip_sets.h"

#include <gtest/gtest.h>

#include "core/environment.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_config.h"
#include "firewall/nft_setup.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"
#include "tests/support/nft_recording_backend.h"

namespace {

using net_test::sh;
using net_test::sh_out;

config_list arr(const char *json) { return config_list_from_json(json_ptr(json_tokener_parse(json)).get()); }

TEST(geoip_plan, HashesCountOnlyValidEntriesOfTheFamily) {
  uint64_t n, h, n2, h2;
  config_list a = arr(R"(["10.0.0.0/8", "192.0.2.0/24", "2001:db8::/32", "bad", "300.1.1.1/8", ""])");
  config_list b = arr(R"(["192.0.2.0/24", "10.0.0.0/8"])");
  ASSERT_EQ(config_nftables_cidr_list_hash(a, false, true, &n, &h), 0);
  ASSERT_EQ(config_nftables_cidr_list_hash(b, false, true, &n2, &h2), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(h, h2);  // order and invalid entries do not matter
  ASSERT_EQ(config_nftables_cidr_list_hash(a, true, true, &n, &h), 0);
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(config_nftables_cidr_list_hash(a, true, false, &n, &h), 0);
  EXPECT_EQ(n + h, 0u);

  apply_build build;
  build.global.ipv6_effective = true;
  build.global.excluded_geoip_cidrs = arr(R"(["2001:db8::/32"])");
  geoip_set_plan plan;
  ASSERT_EQ(config_nftables_plan_geoip_sets(build, false, plan), 0);
  EXPECT_TRUE(plan.entry[0].wanted);
  EXPECT_TRUE(plan.entry[1].wanted);
  EXPECT_EQ(plan.entry[0].hash, 0x44bd5fd473cd4ff1ull);  // empty but wanted
  EXPECT_EQ(plan.entry[0].action, GEOIP_CREATE);
  build.global.ipv6_effective = false;
  ASSERT_EQ(config_nftables_plan_geoip_sets(build, false, plan), 0);
  EXPECT_FALSE(plan.entry[0].wanted);
  EXPECT_FALSE(plan.entry[1].wanted);
}

TEST(geoip_populate, LoadsTheMergedValidEntriesOnceAndReportsARefusal) {
  log_capture_start();
  nft_recording_backend rec;
  config_list cidrs = arr(R"(["10.0.0.128/25", "2001:db8::/32", "10.0.0.0/25", "bad", "192.0.2.1", "10.0.0.0/8/8"])");
  geoip_set_entry e{"global_exclude_geoip", "", false, true, 0, 0, GEOIP_CREATE};
  ASSERT_EQ(config_nftables_cidr_list_hash(cidrs, false, true, &e.count, &e.hash), 0);
  ASSERT_EQ(config_nftables_populate_geoip_set(cidrs, e), 0);
  EXPECT_EQ(rec.texts(), (std::vector<std::string>{"add element inet kestrelix global_exclude_geoip { 10.0.0.0/24, 192.0.2.1 }"}));
  EXPECT_TRUE(logged("GeoIP set global_exclude_geoip populated with 3 entries in 1 transaction(s)"));

  // A reused set gets no load; a refused load fails the population.
  rec.clear();
  e.action = GEOIP_REUSE;
  EXPECT_EQ(config_nftables_populate_geoip_set(cidrs, e), 0);
  EXPECT_TRUE(rec.texts().empty());
  e.action = GEOIP_REPLACE;
  rec.respond([](const std::string &, std::string &, std::string &err) {
    err = "nftables refused the elements: File exists";
    return -1;
  });
  EXPECT_EQ(config_nftables_populate_geoip_set(cidrs, e), -1);
  EXPECT_TRUE(logged("GeoIP set global_exclude_geoip load refused: nftables refused the elements: File exists"));
  EXPECT_TRUE(logged("Failed to populate GeoIP set global_exclude_geoip at element 0"));
  log_capture_stop();
}

struct geoip_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  config_record_ptr c{new config_record()};
  config_list geoip_cidrs;  // the apply's ranges of the excluded countries
  void SetUp() override {
    ASSERT_EQ(sh("mkdir -p '" + root.path + "/var/run' '" + root.path + "/tmp/kestrelix'"), 0);
    env.emplace(root.path);
    log_capture_start();
    config_nftables_reset_inventories();
    c->source_network_interfaces = arr(R"(["br-lan"])");
    c->configured_excluded_ips = arr("[]");
    c->configured_excluded_domains = arr("[]");
    c->global_exclude_mode = std::string("route");
  }
  void TearDown() override {
    log_capture_stop();
    config_nftables_reset_inventories();
  }
  // One structural batch, then the population, as the set-up driver runs them.
  std::string apply_table(int mode, geoip_set_plan &plan) {
    nft_batch_ptr b;
    apply_build build(*c);
    build.global.ipv6_effective = true;
    build.global.excluded_geoip_cidrs = geoip_cidrs;
    EXPECT_EQ(nft_config_generate(c.get(), build, nullptr, mode, {}, b, &plan), 0);
    std::string text;
    nft_batch_read_text(b.get(), text);
    if (plan.changes()) {
      EXPECT_EQ(config_nftables_geoip_state_clear(), 0);
    }
    EXPECT_EQ(nft_batch_apply(std::move(b)), 0);
    for (const auto &e : plan.entry) EXPECT_EQ(config_nftables_populate_geoip_set(build.global.excluded_geoip_cidrs, e), 0);
    EXPECT_EQ(config_nftables_geoip_state_store(plan), 0);
    return text;
  }
};

TEST_F(geoip_fixture, PopulatedInOneLoadAndReusedWhenUnchanged) {
  ASSERT_TRUE(net_test::enter_private_netns());
  config_list cidrs;
  for (int i = 0; i < 1025; i++)
    cidrs.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
  cidrs.push_back("2001:db8::/32");
  cidrs.push_back("10.0.0.0/33");  // skipped, never fatal
  geoip_cidrs = cidrs;
  geoip_set_plan plan;
  std::string text = apply_table(0, plan);
  EXPECT_EQ(text.find("add element inet kestrelix global_exclude_geoip"), std::string::npos);  // never in the structure
  EXPECT_NE(text.find("add rule inet kestrelix mangle ip daddr @global_exclude_geoip counter return"), std::string::npos);
  EXPECT_TRUE(logged("GeoIP set global_exclude_geoip populated with 1025 entries in 1 transaction(s)"));
  EXPECT_TRUE(logged("Invalid GeoIP CIDR skipped: 10.0.0.0/33"));
  // auto-merge joins adjacent /24s: the kernel holds 10.0.0.0-10.4.0.255.
  EXPECT_NE(sh_out("nft list set inet kestrelix global_exclude_geoip").find("10.0.0.0-10.4.0.255"), std::string::npos);
  EXPECT_NE(sh_out("nft list set inet kestrelix global_exclude_geoip6").find("2001:db8::/32"), std::string::npos);

  // A live rebuild with the same CIDRs in another order keeps both sets.
  geoip_cidrs.assign(cidrs.rbegin(), cidrs.rend());
  log_capture_clear();
  text = apply_table(1, plan);
  EXPECT_EQ(plan.entry[0].action, GEOIP_REUSE);
  EXPECT_EQ(plan.entry[1].action, GEOIP_REUSE);
  EXPECT_EQ(text.find("set inet kestrelix global_exclude_geoip"), std::string::npos) << text;
  EXPECT_FALSE(logged("populated"));
  EXPECT_NE(sh_out("nft list set inet kestrelix global_exclude_geoip").find("10.0.0.0-10.4.0.255"), std::string::npos);

  // Without the stored hashes the same content is replaced, not trusted.
  ASSERT_EQ(config_nftables_geoip_state_clear(), 0);
  text = apply_table(1, plan);
  EXPECT_EQ(plan.entry[0].action, GEOIP_REPLACE);
  EXPECT_LT(text.find("delete set inet kestrelix global_exclude_geoip\n"), text.find("add set inet kestrelix global_exclude_geoip {"));

  // No CIDRs left: the sets go and so does the stored state.
  geoip_cidrs = arr("[]");
  text = apply_table(1, plan);
  EXPECT_EQ(plan.entry[0].action, GEOIP_DELETE);
  EXPECT_EQ(sh("nft list set inet kestrelix global_exclude_geoip >/dev/null 2>&1"), 1);
  EXPECT_EQ(slurp(root.path + "/tmp/kestrelix/runtime_state.json").find("global_exclude_geoip"), std::string::npos);
}

}  // namespace
