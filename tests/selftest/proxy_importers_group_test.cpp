// The proxy_importers self-test group and each of its sub-suites, run through
// the product's own parsers, importers, emitters and caches.
#include <gtest/gtest.h>

#include "selftest/proxy_importers_suites.h"
#include "selftest/selftest_groups.h"
#include "selftest_capture.h"

namespace {

void expect_clean(const captured_group &run) {
  EXPECT_EQ(run.result, 0) << run.output;
  for (const std::string &failure : run.failures()) ADD_FAILURE() << failure;
}

TEST(ProxyImportersGroup, AmneziaVpnLinks) { expect_clean(run_captured(selftests_importers_amnezia_vpn_link)); }

TEST(ProxyImportersGroup, AmneziaWgParser) { expect_clean(run_captured(selftests_importers_awg3_parser)); }

TEST(ProxyImportersGroup, WholeGroupPrintsOneTotal) {
  const captured_group run = run_captured(selftests_proxy_importers);
  expect_clean(run);
  EXPECT_EQ(run.count("proxy_importers_total: "), 1);
  EXPECT_EQ(run.count("proxy_v2_query: 0 failure(s)"), 1);
}

}  // namespace
