// The soft matrix and hardening sections of the orchestrator group, each run
// alone against a sing-box stand-in that carries xhttp and mKCP natively, so
// that CI names every failed case; and the leftovers a section must not leave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/soft_matrix_files.h"
#include "selftest/orchestrator_case_table.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_orchestrator_sections.h"
#include "selftest_capture.h"
#include "tests/selftest/orchestrator_skips.h"

namespace {

class OrchestratorSections : public engine_test::EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    install_singbox();
    setenv("KX_SINGBOX_TAGS", orchestrator_skips::kNativeTransportTags, 1);
    selftests_soft_matrix_off();
  }
  void TearDown() override {
    unsetenv("KX_SINGBOX_TAGS");
    proxy_soft_matrix_clear_overrides();
    EngineEnv::TearDown();
  }

  captured_group run_section(void (*section)(selftest_cases &)) {
    return run_captured([section] {
      selftest_cases cases;
      section(cases);
      return cases.failures();
    });
  }

  // Files the section left in the scratch /tmp.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(tree.root + "/tmp"))
      if (entry.path().filename().string().rfind("kx-", 0) == 0) names.push_back(entry.path().filename());
    return names;
  }

  void expect_passes(void (*section)(selftest_cases &)) {
    const captured_group run = run_section(section);
    for (const std::string &failure : run.failures()) ADD_FAILURE() << failure;
    EXPECT_EQ(run.result, 0) << run.output;
    EXPECT_EQ(run.skips(), std::vector<std::string>{}) << run.output;
    EXPECT_GT(run.count("[OK] "), 0);
    EXPECT_TRUE(leftovers().empty());
  }
};

TEST_F(OrchestratorSections, SoftMatrixDropsRoutingAndBypassesPass) { expect_passes(orchestrator_soft_matrix_cases); }

TEST_F(OrchestratorSections, HardeningCasesPass) { expect_passes(orchestrator_hardening_cases); }

TEST_F(OrchestratorSections, SoftMatrixLoadValidationPasses) { expect_passes(orchestrator_soft_matrix_load_cases); }

// On an upstream sing-box (no native xhttp, mKCP or hysteria2 realm) the
// cases whose routes depend on them are skipped, each by name, and nothing
// fails.
TEST_F(OrchestratorSections, CasesNeedingNativeTransportsAreSkippedWithoutThem) {
  unsetenv("KX_SINGBOX_TAGS");
  install_singbox();  // a new binary: the probes ask again
  const struct {
    const char *name;
    void (*section)(selftest_cases &);
    std::vector<std::string> skips;
    const char *still_passes;  // a case beside the skipped ones
  } sections[] = {
      {"soft matrix", orchestrator_soft_matrix_cases, orchestrator_skips::soft_matrix_without_tags(),
       "soft decision drop_block transport.ws strips full ws surface"},
      {"hardening", orchestrator_hardening_cases, orchestrator_skips::hardening_without_tags(), nullptr},
      {"soft matrix load", orchestrator_soft_matrix_load_cases, {}, nullptr},
  };
  for (const auto &s : sections) {
    SCOPED_TRACE(s.name);
    const captured_group run = run_section(s.section);
    for (const std::string &failure : run.failures()) ADD_FAILURE() << failure;
    EXPECT_EQ(run.skips(), s.skips) << run.output;
    if (s.still_passes) {
      EXPECT_EQ(run.count(std::string("[OK] ") + s.still_passes), 1) << run.output;
    }
  }
}

// A matrix that stays active would change every later route: the row's scope
// switches it off and removes its file even when the case fails.
TEST_F(OrchestratorSections, AFailingRowLeavesNoMatrixBehind) {
  using namespace orchestrator_table;
  const orchestrator_case rows[] = {
      {.query_label = "planted wrong expectation",
       .fixture = [](ProxyConfig &p) { p.transport.value = "tcp"; },
       .matrices = {{.file = "kx-planted-selftest.json", .all = {soft_protocol("vless")}, .route = "xray"}},
       .query = {.route = ROUTE_SINGBOX}},
  };
  const captured_group run = run_captured([&rows] {
    selftest_cases cases;
    orchestrator_run_cases(cases, rows);
    return cases.failures();
  });
  EXPECT_EQ(run.result, 1);
  ASSERT_EQ(run.failures().size(), 1u) << run.output;
  EXPECT_NE(run.failures()[0].find("route=xray_canonical"), std::string::npos) << run.failures()[0];
  EXPECT_TRUE(leftovers().empty());
  ProxyConfigPtr p = proxy_config_new();
  orchestrator_standard_vless(*p);
  p->transport.value = "tcp";
  RouteSelection s;
  ASSERT_EQ(selftests_fixture_query_route(p.get(), &s), 1);
  EXPECT_EQ(s.final_route, ROUTE_SINGBOX);
}

// Without the matrix the ws surface survives: the drop rows' checks of the
// emitted outbound see a key that is still there.
TEST_F(OrchestratorSections, AnOutboundCheckSeesAKeyTheDropDidNotRemove) {
  using namespace orchestrator_table;
  const orchestrator_case rows[] = {
      {.emit_label = "planted missing drop",
       .fixture =
           [](ProxyConfig &p) {
             p.transport.value = "ws";
             p.ws->path.value = "/kept";
           },
       .emit = {.tag = "__planted__", .status = EMIT_EMITTED, .outbound = {json_absent("transport/path")}}},
  };
  const captured_group run = run_captured([&rows] {
    selftest_cases cases;
    orchestrator_run_cases(cases, rows);
    return cases.failures();
  });
  ASSERT_EQ(run.failures().size(), 1u) << run.output;
  EXPECT_NE(run.failures()[0].find("  transport/path=\"/kept\" (want absent)"), std::string::npos) << run.failures()[0];
}

}  // namespace
