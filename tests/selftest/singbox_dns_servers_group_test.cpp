// The singbox_dns_servers group passes against the product's DNS generator,
// with a sing-box that decodes the optional DNS members and with one that
// does not (the gated cases then expect the members left out).
#include <gtest/gtest.h>

#include <string>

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

TEST(SingboxDnsServersGroup, PassesWithTheOptionalDnsMembers) {
  const singbox_build engine("with_dns_optimistic,with_dns_fallback,with_dns_evaluate");
  ASSERT_TRUE(engine.ok());
  selftest_private_root root;
  ASSERT_TRUE(root.ok());
  const captured_group run = run_captured(selftests_singbox_dns_servers);
  EXPECT_EQ(run.result, 0) << joined(run.failures()) << run.output;
  EXPECT_EQ(run.skips(), std::vector<std::string>{}) << run.output;
  EXPECT_EQ(run.count("singbox_dns_servers: 0 failure(s)"), 1);
}

TEST(SingboxDnsServersGroup, PassesWithAnUpstreamSingBox) {
  const singbox_build upstream;
  ASSERT_TRUE(upstream.ok());
  selftest_private_root root;
  ASSERT_TRUE(root.ok());
  const captured_group run = run_captured(selftests_singbox_dns_servers);
  EXPECT_EQ(run.result, 0) << joined(run.failures()) << run.output;
  EXPECT_EQ(run.skips(),
            (std::vector<std::string>{
                "Runtime DNS fallback preserves the physical health target (sing-box without the fallback server)",
                "section runtime DNS fallback is scoped and version-gated (sing-box without the fallback server)"}))
      << run.output;
}

}  // namespace
