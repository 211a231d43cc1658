// The proxy_importers self-test group and each of its sub-suites, run through
// the product's own parsers, importers, emitters and caches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/runtime_state.h"
#include "platform/json_ptr.h"
#include "http_test_env.h"

#include "selftest/proxy_importers_suites.h"
#include "selftest/selftest_groups.h"
#include "selftest_capture.h"

namespace {

// The sub-suites write filter reports, runtime state and cache files under
// fixed system paths: each test gets its own tree and namespaces.
class ProxyImportersGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    root_ = http_test::temp_dir();
    env_ = std::make_unique<env_fake_scope>(root_);
  }
  void TearDown() override { env_.reset(); }

  // Every regular file under the tree, relative to it.
  std::vector<std::string> files_left() const {
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root_))
      if (entry.is_regular_file()) out.push_back(entry.path().string().substr(root_.size()));
    return out;
  }

  std::string root_;

 private:
  std::unique_ptr<env_fake_scope> env_;
};

void expect_clean(const captured_group &run) {
  EXPECT_EQ(run.result, 0) << run.output;
  for (const std::string &failure : run.failures()) ADD_FAILURE() << failure;
}

TEST_F(ProxyImportersGroup, AmneziaVpnLinks) { expect_clean(run_captured(selftests_importers_amnezia_vpn_link)); }

TEST_F(ProxyImportersGroup, AmneziaWgParser) { expect_clean(run_captured(selftests_importers_awg3_parser)); }

TEST_F(ProxyImportersGroup, SubscriptionPlaceholders) {
  expect_clean(run_captured(selftests_importers_placeholder_filter));
}

TEST_F(ProxyImportersGroup, SubscriptionFiltersPoolsAndFailover) {
  expect_clean(run_captured(selftests_importers_subscription_filter_cases));
}

TEST_F(ProxyImportersGroup, SubscriptionRequestHeaders) {
  expect_clean(run_captured(selftests_importers_mimicry_precedence));
  EXPECT_EQ(selftests_importers_bare_happ_user_agent(), 0);
}

TEST_F(ProxyImportersGroup, TranslateRelay) {
  std::string deviation;
  EXPECT_EQ(selftests_importers_translate_relay_logged(&deviation), 0) << deviation;
}

TEST_F(ProxyImportersGroup, SubscriptionCacheCollection) {
  expect_clean(run_captured(selftests_importers_cache_gc));
}

TEST_F(ProxyImportersGroup, WhitelistCacheFallback) { EXPECT_EQ(selftests_importers_whitelist_cache_lifecycle(), 0); }

TEST_F(ProxyImportersGroup, CacheOnlyParseSubscription) { EXPECT_EQ(selftests_importers_cli_cache_fallback(), 0); }

TEST_F(ProxyImportersGroup, CanonicalEmit) {
  expect_clean(run_captured(selftests_importers_canonical_emit));
  expect_clean(run_captured(selftests_importers_reality_vision_route));
}

TEST_F(ProxyImportersGroup, SecurityAndAlpnRoutes) { expect_clean(run_captured(selftests_importers_security_alpn_routes)); }

TEST_F(ProxyImportersGroup, NativeSingboxProtocols) {
  expect_clean(run_captured(selftests_importers_canonical_mieru));
  expect_clean(run_captured(selftests_importers_canonical_tuic));
  expect_clean(run_captured(selftests_importers_canonical_anytls));
}

TEST_F(ProxyImportersGroup, XrayRawPreserve) { expect_clean(run_captured(proxy_capabilities_xray_raw_preserve)); }

TEST_F(ProxyImportersGroup, WholeGroupPrintsOneTotal) {
  const captured_group run = run_captured(selftests_proxy_importers);
  expect_clean(run);
  EXPECT_EQ(run.count("proxy_importers_total: "), 1);
  EXPECT_EQ(run.count("proxy_v2_query: 0 failure(s)"), 1);
  // Caches, matrix files and filter reports are gone again; only the
  // runtime-state document the product keeps anyway may remain.
  for (const std::string &path : files_left())
    EXPECT_EQ(path.rfind("/tmp/kestrelix/runtime_state", 0), 0u) << "left behind: " << path;
  // Nor are the tag lists the pool cases cached in it.
  json_ptr state(json_object_from_file((root_ + RUNTIME_STATE_DEFAULT_PATH).c_str()));
  json_object *subscriptions = nullptr, *tags = nullptr;
  if (state && json_object_object_get_ex(state.get(), "subscriptions", &subscriptions) &&
      json_object_object_get_ex(subscriptions, "tags", &tags)) {
    EXPECT_EQ(json_object_object_length(tags), 0) << json_object_to_json_string(tags);
  }
}

// Scratch directories that cannot be made fail their own cases only; the run
// goes on and still prints exactly one total.
TEST_F(ProxyImportersGroup, SetupFailuresAreCountedAndTheRunGoesOn) {
  std::ofstream(root_ + "/tmp") << "not a directory";
  const captured_group run = run_captured(selftests_proxy_importers);
  EXPECT_GT(run.result, 0);
  EXPECT_EQ(run.count("[FAIL] subscription cache GC test directory setup"), 1) << run.output;
  EXPECT_EQ(run.count("[FAIL] whitelist subscription cache fallback lifecycle"), 1) << run.output;
  EXPECT_EQ(run.count("[OK] AWG 3.0/3.1 fields respect config sections and legacy input"), 1) << run.output;
  EXPECT_EQ(run.count("proxy_importers_total: "), 1);
}

}  // namespace
