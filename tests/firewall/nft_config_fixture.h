// A private machine root for rendering and applying the generator's batches:
// runtime directories and the route_localnet sysctl below a temporary tree,
// log lines captured, and the generator's inventories reset around each test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/apply_build.h"
#include "core/environment.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_config.h"
#include "firewall/nft_list_ranges.h"
#include "firewall/nft_setup.h"
#include "firewall/route_localnet.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

struct nft_config_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  void SetUp() override {
    ASSERT_EQ(net_test::sh("mkdir -p '" + root.path + "/var/run' '" + root.path + "/tmp/kestrelix' '" + root.path +
                           "/proc/sys/net/ipv4/conf/all' && echo 0 > '" + root.path +
                           "/proc/sys/net/ipv4/conf/all/route_localnet'"),
              0);
    env.emplace(root.path);
    log_capture_start();
    config_nftables_reset_inventories();
    nft_list_ranges_cache_clear();
    route_localnet_state_reset();
  }
  void TearDown() override {
    log_capture_stop();
    config_nftables_reset_inventories();
    nft_list_ranges_cache_clear();
    route_localnet_state_reset();
  }
  // IPv6 in force for the builds started here, as an apply settles it; none:
  // as the configuration's sections ask.
  std::optional<bool> ipv6_in_force;
  apply_build started(const config_record *c) const {
    apply_build build(*c);
    if (ipv6_in_force) build.global.ipv6_effective = *ipv6_in_force;
    return build;
  }
  std::string render(const config_record *c) {
    std::string text;
    apply_build build = started(c);
    EXPECT_EQ(config_nftables_render_batch(c, build, text), 0);
    return text;
  }
  // Applies a text as one script through a batch.
  int apply(const std::string &text) {
    nft_batch_ptr b = nft_batch_begin();
    nft_batch_add(b.get(), "%s", text.c_str());
    return nft_batch_apply(std::move(b));
  }
};
