// The proxy_matrix group: every case of its tables passes on this build, and
// a planted wrong expectation is reported with what was seen.
#include "selftest/proxy_matrix_cases.h"

#include <gtest/gtest.h>

#include "proxy/proxy_caps.h"
#include "selftest/selftest_groups.h"
#include "selftest_capture.h"

namespace {

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) out += line + "\n";
  return out;
}

TEST(ProxyMatrixGroup, EveryCasePasses) {
  const captured_group run = run_captured([] { return selftests_proxy_matrix(); });
  EXPECT_EQ(run.result, 0) << joined(run.failures());
  EXPECT_TRUE(run.failures().empty()) << joined(run.failures());
  EXPECT_EQ(run.count("proxy_capabilities: 82 cases, 0 failure(s)"), 1) << run.output;
  EXPECT_EQ(run.count("[OK] xhttp key normalization keeps acronym, hyphen, and alias semantics"), 1);
  EXPECT_EQ(run.count("proxy_matrix_total: 0 failure(s)"), 1);
}

// A row whose expectation the model does not meet fails with the feature,
// the surface and both answers by name.
TEST(ProxyMatrixGroup, AWrongExpectationIsReportedWithBothAnswers) {
  const capability_case planted{"planted xray packet_encoding emits",
                                CAPS_FEATURE_PACKET_ENCODING,
                                CAPABILITY_SURFACE_XRAY,
                                {{"type", "vless"}, {"packet_encoding", "xudp"}},
                                "none",
                                "chrome",
                                CAPS_VERDICT_EMIT};
  const captured_group run = run_captured([&] {
    selftest_cases cases;
    return proxy_capabilities_case_run(cases, planted);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.output,
            "[FAIL] planted xray packet_encoding emits\n"
            "  feature=packet_encoding surface=xray_canonical\n"
            "  expected decision=emit reason=none default_fp=chrome\n"
            "  actual   decision=drop_with_log reason=packet_encoding_unsupported default_fp=(none)\n");
}

// A fixture naming a field the builder does not know fails the row rather
// than checking a record without it.
TEST(ProxyMatrixGroup, AnUnknownFixtureFieldFailsTheRow) {
  const capability_case planted{"planted unknown field", CAPS_FEATURE_UTLS, CAPABILITY_SURFACE_SINGBOX,
                                {{"type", "vless"}, {"no_such_field", "1"}}, "none", nullptr, CAPS_VERDICT_EMIT};
  const captured_group run = run_captured([&] {
    selftest_cases cases;
    return proxy_capabilities_case_run(cases, planted) * 10 + cases.failures();
  });
  EXPECT_EQ(run.result, 11);
  ASSERT_EQ(run.failures().size(), 1u);
  EXPECT_NE(run.failures()[0].find("no_such_field"), std::string::npos) << run.output;
}

}  // namespace
