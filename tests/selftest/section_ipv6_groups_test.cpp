// The selective IPv6 and 1.14 list DNS groups pass against the product's
// DNS generator, and leave no fixture file behind.
#include <dirent.h>

#include <gtest/gtest.h>

#include <string>

#include "core/environment.h"
#include "selftest/selftest_groups.h"
#include "tests/selftest/private_root.h"
#include "selftest_capture.h"
#include "singbox_build.h"

namespace {

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) out += line + "\n";
  return out;
}

int scratch_dirs_left() {
  int found = 0;
  DIR *dir = opendir(env_path("/tmp").c_str());
  if (!dir) return 0;
  while (dirent *e = readdir(dir))
    if (std::string(e->d_name).rfind("kestrelix-dns-1-14-selftest.", 0) == 0) ++found;
  closedir(dir);
  return found;
}

TEST(SectionIpv6Groups, SelectiveIpv6IntegrationPasses) {
  const captured_group run = run_captured(selftests_section_ipv6_integration);
  EXPECT_EQ(run.result, 0) << joined(run.failures()) << run.output;
  EXPECT_EQ(run.count("[OK] "), 3);
  EXPECT_EQ(run.count("section_ipv6_integration: 0 failure(s)"), 1);
}

TEST(SectionIpv6Groups, SingBox114SelectiveIpv6PassesUnderItsOwnLabel) {
  const captured_group run = run_captured(selftests_section_ipv6_1_14);
  EXPECT_EQ(run.result, 0) << joined(run.failures()) << run.output;
  EXPECT_EQ(run.count("[OK] sing-box 1.14 selective IPv6 uses production DNS generation"), 1);
  EXPECT_EQ(run.count("section_ipv6_1_14_integration: 0 failure(s)"), 1);
}

// The stand-in sing-box claims the evaluate action only with its build tag;
// a build of its own, so the capability probe asks this binary.
TEST(SectionIpv6Groups, SingBox114ListDnsWithResponseMatchingPasses) {
  const singbox_build engine("with_dns_evaluate");
  ASSERT_TRUE(engine.ok());
  selftest_private_root root;
  ASSERT_TRUE(root.ok());
  const captured_group run = run_captured(selftests_singbox_dns_1_14_lists);
  EXPECT_EQ(run.result, 0) << joined(run.failures()) << run.output;
  EXPECT_EQ(run.count("[OK] sing-box 1.14 production list DNS split ("), 2);
}

// Under a private root, so a neighbour's run cannot add a directory.
TEST(SectionIpv6Groups, SingBox114ListDnsPassesAndRemovesItsFixtures) {
  const singbox_build upstream;
  ASSERT_TRUE(upstream.ok());
  selftest_private_root root;
  ASSERT_TRUE(root.ok());
  const captured_group run = run_captured(selftests_singbox_dns_1_14_lists);
  EXPECT_EQ(run.result, 0) << joined(run.failures()) << run.output;
  EXPECT_EQ(run.count("[OK] sing-box 1.14 production list DNS split ("), 2);
  EXPECT_EQ(scratch_dirs_left(), 0);
}

}  // namespace
