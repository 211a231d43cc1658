// The dns_response_parser and outbound_diagnostics groups run clean on the
// product's own code.
#include <gtest/gtest.h>

#include "selftest/selftest_groups.h"
#include "selftest_capture.h"

namespace {

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &line : lines) out += line + "\n";
  return out;
}

TEST(DnsResponseGroups, ParserAndFallbackLayoutPass) {
  const captured_group run = run_captured(selftests_dns_response_parser);
  EXPECT_EQ(run.result, 0) << joined(run.failures()) << run.output;
  EXPECT_EQ(run.output,
            "[OK] DNS fallback diagnostics follow applied runtime layout\n"
            "[OK] DNS probe pool runs concurrently and keeps selection order\n"
            "[OK] DNS response parser follows CNAME answers to requested address records\n");
}

TEST(DnsResponseGroups, OutboundDiagnosticsPass) {
  const captured_group run = run_captured(selftests_outbound_diagnostics);
  EXPECT_EQ(run.result, 0) << joined(run.failures()) << run.output;
  EXPECT_EQ(run.output, "[OK] Outbound diagnostics preserve main/chain/failover probe mapping\n");
}

}  // namespace
