// The self-test groups of the runtime's nft, DNS Recovery and TLS spoof
// units, run in the test process against a private machine root: each must
// pass with the shipped catalogs, and a planted fault must fail its group.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "dns/dns_catalog_fixture.h"
#include "selftest/selftest_groups.h"
#include "selftest_capture.h"

namespace {

struct group {
  const char *name;
  int (*run)();
};

constexpr group kGroups[] = {
    {"section_tls_spoof", selftests_section_tls_spoof},
    {"parental_control_nft", selftests_parental_control_nft},
    {"block_dot_doq_nft", selftests_block_dot_doq_nft},
    {"dns_candidate_catalog", selftests_dns_candidate_catalog},
    {"dns_recovery_patch", selftests_dns_recovery_patch},
    {"nft_cutover_guard", selftests_nft_cutover_guard},
    {"nft_tailscale_tproxy", selftests_nft_tailscale_tproxy},
};

// The shipped catalogs plus the runtime directories an nft batch and the
// patch's work directory use.
class SelftestRuntimeGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *dir : {"var/run", "tmp"}) std::filesystem::create_directories(root.path(dir));
  }
  dns_catalog_root root;
};

TEST_F(SelftestRuntimeGroups, EveryGroupPasses) {
  for (const group &g : kGroups) {
    const captured_group run = run_captured(g.run);
    EXPECT_EQ(run.result, 0) << g.name << "\n" << run.output;
    for (const std::string &failure : run.failures()) ADD_FAILURE() << g.name << ": " << failure;
  }
}

std::vector<std::string> tree(const std::string &dir) {
  std::vector<std::string> paths;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST_F(SelftestRuntimeGroups, TheyLeaveNoFileBehind) {
  const std::vector<std::string> before = tree(root.path(""));
  for (const group &g : kGroups) run_captured(g.run);
  EXPECT_EQ(tree(root.path("")), before);
}

TEST_F(SelftestRuntimeGroups, SummaryAndResultLines) {
  EXPECT_EQ(run_captured(selftests_parental_control_nft).output, "parental_control_nft: ok\n");
  const captured_group spoof = run_captured(selftests_section_tls_spoof);
  EXPECT_EQ(spoof.count("[OK] "), 6);
  EXPECT_EQ(spoof.count("section_tls_spoof: 0 failure(s)"), 1);
  // These report through the runner only.
  for (int (*silent)() : {selftests_block_dot_doq_nft, selftests_dns_candidate_catalog, selftests_dns_recovery_patch,
                          selftests_nft_cutover_guard, selftests_nft_tailscale_tproxy})
    EXPECT_EQ(run_captured(silent).output, "");
}

TEST_F(SelftestRuntimeGroups, ABrokenCatalogFailsTheCatalogGroupOnly) {
  root.write("usr/share/kestrelix/defaults/dns-main.json", "{\"schema\": 1, \"servers\": [");
  dns_catalog_reset_caches();
  EXPECT_NE(run_captured(selftests_dns_candidate_catalog).result, 0);
  EXPECT_EQ(run_captured(selftests_dns_recovery_patch).result, 0);
  EXPECT_EQ(run_captured(selftests_nft_cutover_guard).result, 0);
}

TEST_F(SelftestRuntimeGroups, NoBatchDirectoryFailsTheBatchGroups) {
  std::filesystem::remove_all(root.path("var/run"));
  EXPECT_NE(run_captured(selftests_parental_control_nft).result, 0);
  EXPECT_NE(run_captured(selftests_nft_cutover_guard).result, 0);
  EXPECT_EQ(run_captured(selftests_nft_tailscale_tproxy).result, 0);
  EXPECT_EQ(run_captured(selftests_section_tls_spoof).result, 0);
}

}  // namespace
