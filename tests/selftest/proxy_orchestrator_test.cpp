// The proxy orchestrator group and its sections run in the test process, so
// a failed case is named by CI; and the fixture operations the proxy groups
// share.
#include "engine/soft_matrix_files.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_orchestrator_sections.h"
#include "selftest/selftest_groups.h"

#include <gtest/gtest.h>

#include "engine/engine_test_util.h"
#include "selftest_capture.h"
#include "tests/selftest/orchestrator_skips.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using engine_test::EngineEnv;

std::string joined(const captured_group &run) {
  std::ostringstream out;
  for (const std::string &f : run.failures()) out << f << "\n";
  return out.str();
}

// The group's runs read the sing-box stand-in's capabilities and write their
// scratch files below the test's own root.
class ProxyOrchestratorGroup : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    // A sing-box that carries xhttp and mKCP itself, so that no case is
    // skipped for want of them.
    setenv("KX_SINGBOX_TAGS", "with_xhttp,with_mkcp", 1);
    install_singbox();
    std::filesystem::create_directories(tree.root + "/tmp");
  }
  void TearDown() override {
    proxy_soft_matrix_clear_overrides();
    unsetenv("KX_SINGBOX_TAGS");
    EngineEnv::TearDown();
  }

  captured_group run_section(void (*section)(selftest_cases &)) {
    return run_captured([section] {
      selftest_cases cases;
      selftests_soft_matrix_off();
      section(cases);
      proxy_soft_matrix_clear_overrides();
      return cases.failures();
    });
  }
};

TEST_F(ProxyOrchestratorGroup, ParserSectionPasses) {
  const captured_group run = run_section(orchestrator_parser_cases);
  EXPECT_EQ(run.result, 0) << joined(run);
  EXPECT_GT(run.count("[OK] "), 0);
  EXPECT_EQ(run.skips(), std::vector<std::string>{}) << run.output;
}

TEST_F(ProxyOrchestratorGroup, TransportSectionPasses) {
  const captured_group run = run_section(orchestrator_transport_cases);
  EXPECT_EQ(run.result, 0) << joined(run);
  EXPECT_GT(run.count("[OK] "), 0);
  EXPECT_EQ(run.skips(), std::vector<std::string>{}) << run.output;
}

TEST_F(ProxyOrchestratorGroup, EmitterSectionPasses) {
  const captured_group run = run_section(orchestrator_emitter_cases);
  EXPECT_EQ(run.result, 0) << joined(run);
  EXPECT_GT(run.count("[OK] "), 0);
  EXPECT_EQ(run.skips(), std::vector<std::string>{}) << run.output;
}

// The whole group: every case of every section passes, the summary counts
// the failures and the run leaves no override and no scratch file behind.
TEST_F(ProxyOrchestratorGroup, GroupRunsEverySectionAndCleansUp) {
  const captured_group run = run_captured([] { return selftests_proxy_orchestrator(); });
  std::string failed;
  for (const std::string &f : run.failures()) failed += f + "\n";
  EXPECT_EQ(failed, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_NE(run.output.find("proxy_orchestrator: " + std::to_string(run.result) + " failure(s)\n"), std::string::npos);
  EXPECT_NE(run.output.find("[OK] orchestrator builds vless from importer path\n"), std::string::npos);
  // Every skip is named: a new one fails here. The fixture's sing-box has
  // xhttp and mKCP but not the hysteria2 realm.
  EXPECT_EQ(run.skips(), orchestrator_skips::soft_matrix_without_realm()) << run.output;
  std::string left;
  // The UCI layer's save directory is not the group's.
  for (const auto &entry : std::filesystem::recursive_directory_iterator(tree.root + "/tmp"))
    if (entry.path().string().find("/.uci") == std::string::npos) left += entry.path().string() + "\n";
  EXPECT_EQ(left, "") << "scratch files left behind";
}

// On a sing-box without native xhttp the two cases that need it say so with
// a skip line instead of failing or passing unchecked.
TEST_F(ProxyOrchestratorGroup, XhttpCasesAreSkippedWithoutNativeXhttp) {
  setenv("KX_SINGBOX_TAGS", "with_mkcp", 1);
  install_singbox();
  const captured_group run = run_section(orchestrator_emitter_cases);
  EXPECT_EQ(run.result, 0) << joined(run);
  EXPECT_EQ(run.skips(), orchestrator_skips::emitter_without_xhttp()) << run.output;
  EXPECT_EQ(run.output.find("[OK] sing-box xhttp emit uses xhttp-specific storage"), std::string::npos);
}

// The whole group skips exactly the cases whose routes need a native
// transport the installed sing-box lacks: all of them on an upstream build
// (no engine tags), none on one with every tag they need; it fails none.
TEST_F(ProxyOrchestratorGroup, GroupSkipsExactlyTheCasesItsEngineTagsLeaveOut) {
  const struct {
    const char *tags;
    std::vector<std::string> skips;
  } builds[] = {
      {nullptr, orchestrator_skips::group_without_tags()},
      {orchestrator_skips::kNativeTransportTags, {}},
  };
  for (const auto &b : builds) {
    SCOPED_TRACE(b.tags ? b.tags : "(no tags)");
    if (b.tags) {
      setenv("KX_SINGBOX_TAGS", b.tags, 1);
    } else {
      unsetenv("KX_SINGBOX_TAGS");
    }
    install_singbox();  // a new binary: the probes ask again
    const captured_group run = run_captured([] { return selftests_proxy_orchestrator(); });
    EXPECT_EQ(joined(run), "");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.skips(), b.skips) << run.output;
  }
}

// ---- fixture operations ---------------------------------------------------------

ProxyConfigPtr fixture_vless_ws() {
  ProxyConfigPtr p = proxy_config_new();
  p->type = PROXY_TYPE_VLESS;
  p->server = "proxy.example.com";
  p->port = 443;
  p->uuid = engine_test::uuid();
  p->transport.value = "ws";
  p->security.value = "tls";
  p->sni = "proxy.example.com";
  p->ws->path.value = "/ws";
  p->tls->fingerprint.value = "chrome";
  p->grpc->authority.value = "authority.example.com";
  return p;
}

TEST_F(ProxyOrchestratorGroup, FixtureOperationsNeverChangeTheCallersRecord) {
  ProxyConfigPtr p = fixture_vless_ws();
  const ProxyConfigPtr before = proxy_config_clone(p.get());
  RouteSelection s;
  RoutePlan plan;
  EXPECT_EQ(selftests_fixture_query_route(p.get(), &s), 1);
  EXPECT_EQ(selftests_fixture_route_plan(p.get(), &plan), 1);
  proxy_route_plan_release(&plan);
  selftests_fixture_singbox_candidate(p.get());
  EmitResult r = selftests_fixture_singbox_emit(p.get(), "__t__");
  proxy_emit_result_release(&r);
  r = selftests_fixture_xray_bridge_emit(p.get(), "__t__", "__selftest__");
  proxy_emit_result_release(&r);
  CanonicalProxyPtr model = selftests_fixture_canonical(p.get());
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->config->states_final);
  EXPECT_FALSE(p->states_final);
  EXPECT_EQ(p->ws->path.state, proxy_field_state::absent);
  EXPECT_EQ(p->tls->fingerprint.state, proxy_field_state::absent);
  EXPECT_EQ(*p->ws, *before->ws);
  EXPECT_EQ(*p->tls, *before->tls);
  EXPECT_EQ(*p->grpc, *before->grpc);
  EXPECT_EQ(p->security.state, before->security.state);
  EXPECT_EQ(selftests_fixture_canonical(nullptr), nullptr);
}

TEST_F(ProxyOrchestratorGroup, FinaliseGivesParserStatesOnce) {
  ProxyConfigPtr p = fixture_vless_ws();
  p->utls_enabled = true;
  p->tls->ech_query_server_name = "resolver.example.com";
  p->xhttp->mode.value = "bogus";
  p->xhttp->mode.state = proxy_field_state::invalid;
  p->protocol->snell_psk = "fixture-psk";
  selftests_fixture_finalize(p.get());
  const struct {
    const char *what;
    proxy_field_state seen, expected;
  } rows[] = {
      {"given text", p->ws->path.state, proxy_field_state::set},
      {"text not given", p->ws->host.state, proxy_field_state::absent},
      {"security word", p->security.state, proxy_field_state::set},
      {"invalid state kept", p->xhttp->mode.state, proxy_field_state::invalid},
      {"one extended gRPC option given", p->grpc->extended_state, proxy_field_state::empty},
      {"Snell untouched", p->protocol->snell_version.state, proxy_field_state::absent},
  };
  for (const auto &row : rows) EXPECT_EQ(row.seen, row.expected) << row.what;
  EXPECT_EQ(p->utls_state, proxy_toggle::on) << "uTLS flag";
  EXPECT_EQ(p->tls->ech_state, proxy_toggle::on) << "ECH query server name";
  EXPECT_TRUE(p->states_final);

  // The final flag stops a second pass: a state cleared since stays cleared.
  p->ws->path.state = proxy_field_state::absent;
  selftests_fixture_finalize(p.get());
  EXPECT_EQ(p->ws->path.state, proxy_field_state::absent);

  ProxyConfigPtr invalid = fixture_vless_ws();
  invalid->grpc->mode.state = proxy_field_state::invalid;
  selftests_fixture_finalize(invalid.get());
  EXPECT_EQ(invalid->grpc->extended_state, proxy_field_state::invalid) << "an invalid option makes the block invalid";
}

TEST_F(ProxyOrchestratorGroup, MatrixSwitchesFollowTheirPaths) {
  const std::string decision = tree.root + "/tmp/decision.json";
  ASSERT_EQ(selftests_write_text_file(decision.c_str(), R"({"schema":1,"decision_rules":[]})"), 1);
  std::ifstream in(decision);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"schema":1,"decision_rules":[]})");
  EXPECT_EQ(selftests_write_text_file((tree.root + "/missing/dir/x.json").c_str(), "{}"), 0);
  EXPECT_EQ(selftests_write_text_file(nullptr, "{}"), 0);

  ASSERT_EQ(selftests_soft_matrix_decision_only(decision.c_str()), 1);
  auto m = proxy_soft_matrix_snapshot();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->decision_file_present);
  EXPECT_FALSE(m->routing_file_present);

  // An empty path switches a matrix off exactly as none does.
  ASSERT_EQ(selftests_soft_matrix_paths("", ""), 1);
  EXPECT_EQ(proxy_soft_matrix_snapshot(), nullptr);
  ASSERT_EQ(selftests_soft_matrix_routing_only(decision.c_str()), 1);
  ASSERT_NE(proxy_soft_matrix_snapshot(), nullptr);

  // A path longer than an override holds leaves both matrices off.
  const std::string too_long = "/" + std::string(SOFT_MATRIX_OVERRIDE_PATH_MAX, 'a');
  EXPECT_EQ(selftests_soft_matrix_paths(decision.c_str(), too_long.c_str()), 0);
  EXPECT_EQ(proxy_soft_matrix_snapshot(), nullptr);
  std::filesystem::remove(decision);
}

TEST_F(ProxyOrchestratorGroup, LinkEmitOfAnUnparsableLinkFails) {
  EmitResult r = selftests_link_singbox_emit("vless://not a link", "__t__");
  EXPECT_EQ(r.status, EMIT_FAILED);
  EXPECT_EQ(r.outbound, nullptr);
  proxy_emit_result_release(&r);
  r = selftests_link_singbox_emit(nullptr, "__t__");
  EXPECT_EQ(r.status, EMIT_FAILED);
  proxy_emit_result_release(&r);
}

}  // namespace
