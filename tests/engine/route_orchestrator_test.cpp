// Route selection end to end on parsed proxies, with no sing-box installed
// (every native flag off) unless a test installs the stand-in: built-in
// rules, pre-route drops, soft matrices, plans, dry runs and counters.
#include "engine/route_orchestrator.h"

#include "engine/decision_log.h"
#include "engine/engine_test_util.h"
#include "engine/soft_matrix_files.h"
#include "log_capture.h"

#include "core/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

using engine_test::EngineEnv;
using engine_test::parse;
using engine_test::uuid;
using engine_test::vmess_ws_tls;

std::string vless(const std::string &query) { return "vless://" + uuid() + "@h.example:443?" + query + "#n"; }

const std::string kReality =
    "security=reality&sni=www.example.com&fp=chrome&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=ab";

const std::string kRealmLink = "hysteria2+realm://tok@h.example:443/rid?sni=a.example#n";
const std::string kPqQuery =
    "encryption=mlkem768x25519plus.native.0rtt.jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&security=tls&sni=a.example";

class Orchestrator : public EngineEnv {
 protected:
  void TearDown() override {
    unsetenv("KESTRELIX_SOFT_ROUTING_MATRIX_PATH");
    unsetenv("KESTRELIX_SOFT_DECISION_MATRIX_PATH");
    proxy_soft_matrix_drop_cache();
    EngineEnv::TearDown();
  }

  std::string write_file(const std::string &name, const std::string &text) {
    const std::string path = tree.root + "/" + name;
    uci_temp_tree::write(path, text);
    return path;
  }
};

struct Case {
  const char *what;
  std::string link;
  std::function<void(ProxyConfig &)> tweak;
  uint32_t route;
  const char *rule;
  const char *xray_rule;  // none: not checked
};

TEST_F(Orchestrator, BuiltInRulesOnTypicalProxies) {
  auto force_singbox = [](ProxyConfig &p) { p.force_singbox = true; };
  auto force_xray = [](ProxyConfig &p) { p.force_xray = true; };
  const std::vector<Case> cases = {
      {"vmess ws+tls", vmess_ws_tls(), {}, ROUTE_XRAY, "vmess_tls_prefers_xray", "xray_path_available"},
      {"vmess ws+tls forced to sing-box", vmess_ws_tls(), force_singbox, ROUTE_SINGBOX, "force_singbox_override",
       nullptr},
      {"http proxy", "http://u:p@h.example:8080", {}, ROUTE_XRAY, "singbox_protocol_type_unsupported", nullptr},
      {"force_xray ignored on socks5", "socks5://u:p@h.example:1080", force_xray, ROUTE_SINGBOX,
       "v1_singbox_supported", "xray_protocol_type_unsupported"},
      {"force_xray on tuic", "tuic://" + uuid() + ":pw@h.example:443?sni=a.example", force_xray, ROUTE_REJECT,
       "xray_protocol_type_unsupported", nullptr},
      {"REALITY with spiderX", vless(kReality + "&spx=%2Fx"), {}, ROUTE_XRAY, "singbox_reality_spider_x_unsupported",
       nullptr},
      {"REALITY with spiderX forced to sing-box", vless(kReality + "&spx=%2Fx"), force_singbox, ROUTE_SINGBOX,
       "force_singbox_override", nullptr},
      {"xhttp without a native sing-box", vless("security=tls&sni=a.example&type=xhttp&path=%2Fx"), {}, ROUTE_XRAY,
       "runtime_lacks_xhttp", nullptr},
      {"quic transport", vless("security=tls&sni=a.example"), [](ProxyConfig &p) { p.transport.value = "quic"; },
       ROUTE_REJECT, "unsupported_transport", "xray_unsupported_transport"},
      {"trojan REALITY over ws", "trojan://pw@h.example:443?type=ws&path=%2F&" + kReality + "#n", {}, ROUTE_SINGBOX,
       "v1_singbox_supported", "xray_reality_transport_unsupported"},
      {"h2 transport stays off xray", vless("security=tls&sni=a.example&type=h2&path=%2F"), {}, ROUTE_SINGBOX,
       "v1_singbox_supported", "xray_unsupported_transport"},
      {"insecure TLS without a pin stays off xray", vmess_ws_tls(), [](ProxyConfig &p) { p.insecure = true; },
       ROUTE_SINGBOX, "v1_singbox_supported", "xray_allow_insecure_removed"},
      {"insecure TLS with a pin may use xray", vmess_ws_tls(),
       [](ProxyConfig &p) { p.insecure = true; p.tls->cert_pin_sha256.value = std::string(64, 'a'); p.tls->cert_pin_sha256.state = proxy_field_state::set; },
       ROUTE_XRAY, "singbox_pinned_peer_cert_sha256_unsupported", "xray_path_available"},
      {"no usable port", vless("security=tls&sni=a.example"), [](ProxyConfig &p) { p.port = 0; }, ROUTE_REJECT,
       "missing_server_port", "missing_server_port"},
      {"hysteria2 realm on a sing-box without the realm member", kRealmLink, {}, ROUTE_REJECT,
       "runtime_lacks_hysteria2_realm", "xray_hy2_realm_unsupported"},
      {"VLESS encryption on a sing-box without the member", vless(kPqQuery), {}, ROUTE_XRAY,
       "runtime_lacks_vless_encryption", "xray_path_available"},
  };
  for (const Case &c : cases) {
    ProxyConfigPtr p = parse(c.link);
    ASSERT_NE(p, nullptr) << c.what;
    if (c.tweak) c.tweak(*p);
    OrchestratorDecision d;
    ASSERT_TRUE(proxy_orchestrator_decide_proxy(p.get(), &d)) << c.what;
    EXPECT_EQ(d.trace.route, c.route) << c.what;
    EXPECT_STREQ(d.trace.route_rule, c.rule) << c.what;
    if (c.xray_rule) {
      EXPECT_STREQ(d.trace.xray_path_rule, c.xray_rule) << c.what;
    }
  }
}

// The members only builds with extra tags decode go to sing-box exactly when
// the installed binary has them.
TEST_F(Orchestrator, ABuildWithTheExtraTagsCarriesRealmAndEncryption) {
  install_singbox();
  setenv("KX_SINGBOX_TAGS", "with_quic,with_hysteria2_realm,with_vless_encryption", 1);
  for (const std::string &link : {kRealmLink, vless(kPqQuery)}) {
    ProxyConfigPtr p = parse(link);
    ASSERT_NE(p, nullptr) << link;
    OrchestratorDecision d;
    ASSERT_TRUE(proxy_orchestrator_decide_proxy(p.get(), &d)) << link;
    EXPECT_EQ(d.trace.route, ROUTE_SINGBOX) << link;
    EXPECT_STREQ(d.trace.route_rule, "v1_singbox_supported") << link;
  }
  unsetenv("KX_SINGBOX_TAGS");
}

TEST_F(Orchestrator, NaiveGetsNoPlan) {
  ProxyConfig naive;
  naive.type = PROXY_TYPE_NAIVE;
  naive.server = "h.example";
  naive.port = 443;
  RoutePlan plan;
  EXPECT_FALSE(proxy_orchestrator_build_route_plan(&naive, &plan));
  EXPECT_EQ(plan.proxy, nullptr);
  RouteSelection s;
  EXPECT_FALSE(proxy_orchestrator_query_route(&naive, true, &s));
  EXPECT_FALSE(proxy_orchestrator_route_is(&naive, ROUTE_SINGBOX));
  EXPECT_FALSE(proxy_orchestrator_route_is(&naive, ROUTE_XRAY));
}

TEST_F(Orchestrator, RawOutboundsInDryRunsAndPlans) {
  ProxyConfigPtr p = parse(vless("security=tls&sni=a.example"));
  p->extra->raw_xray_outbound = R"({"protocol":"vless"})";
  p->extra->raw_singbox_outbound = R"({"type":"vless"})";
  RouteSelection s;
  ASSERT_TRUE(proxy_orchestrator_query_route(p.get(), true, &s));
  EXPECT_EQ(s.final_route, ROUTE_SINGBOX);
  EXPECT_STREQ(s.rule, "raw_singbox_passthrough");
  RoutePlan plan;
  EXPECT_FALSE(proxy_orchestrator_build_route_plan(p.get(), &plan));
  p->extra->raw_singbox_outbound.clear();
  EXPECT_TRUE(proxy_orchestrator_route_is(p.get(), ROUTE_XRAY));
}

TEST_F(Orchestrator, PlanCleansACopyAndLogsTheDecision) {
  ProxyConfigPtr p = parse(vless("security=tls&sni=a.example&type=grpc&serviceName=s"));
  p->ws->path.value = "/left-over";
  p->ws->path.state = proxy_field_state::set;
  RoutePlan plan;
  ASSERT_TRUE(proxy_orchestrator_build_route_plan(p.get(), &plan));
  EXPECT_EQ(p->ws->path.value, "/left-over") << "the caller's record is never changed";
  ASSERT_NE(plan.proxy, nullptr);
  EXPECT_TRUE(plan.proxy->ws->path.value.empty());
  bool traced = false;
  for (uint64_t i = 0; i < plan.trace.field_decision_count; ++i)
    traced = traced || (plan.trace.field_decisions[i].field == 18 &&
                        plan.trace.field_decisions[i].reason == 14);
  EXPECT_TRUE(traced) << "the ws leftovers are a recorded pre-route drop";

  ProxyConfigPtr vmess = parse(vmess_ws_tls());
  RoutePlan vplan;
  ASSERT_TRUE(proxy_orchestrator_build_route_plan(vmess.get(), &vplan));
  log_capture_start();
  logger_set_level(LOG_LEVEL_DEBUG);
  proxy_orchestrator_log_decision(vmess.get(), "t", "sec", nullptr, vplan.trace);
  EXPECT_TRUE(logged("route=xray_canonical reason=vmess_tls_prefers_xray")) << ::testing::PrintToString(logged_lines());
  EXPECT_TRUE(logged("xray_path allowed=true reason=none rule=xray_path_available"));
  log_capture_stop();
}

TEST_F(Orchestrator, SoftMatrixOffBuildsNoFacts) {
  ProxyConfigPtr p = parse(vmess_ws_tls());
  proxy_orchestrator_stats_reset();
  RouteSelection s;
  ASSERT_TRUE(proxy_orchestrator_query_route(p.get(), false, &s));
  proxy_orchestrator_stats stats;
  proxy_orchestrator_stats_snapshot(&stats);
  EXPECT_EQ(stats.route_select_calls, 1u);
  EXPECT_EQ(stats.final_route_caps_builds, 1u);
  EXPECT_EQ(stats.fact_bag_builds, 0u);
  EXPECT_EQ(stats.soft_decision_passes, 0u);
}

TEST_F(Orchestrator, SoftRoutingDeniesOrOverrides) {
  write_uci("config settings 'settings'\n\toption soft_routing_matrix_enabled '0'\n");
  const std::string deny = write_file("routing.json", R"({"schema":1,"routing_rules":[
    {"match":{"all":[{"fact":"proxy.protocol","eq":"vmess"}]},"deny_routes":["singbox","xray"]},
    {"match":{"all":[{"fact":"proxy.protocol","eq":"socks"}]},"prefer_route":"xray"}]})");
  setenv("KESTRELIX_SOFT_ROUTING_MATRIX_PATH", deny.c_str(), 1);

  ProxyConfigPtr vmess = parse(vmess_ws_tls());
  OrchestratorDecision d;
  ASSERT_TRUE(proxy_orchestrator_decide_proxy(vmess.get(), &d));
  EXPECT_EQ(d.trace.route, ROUTE_REJECT);
  EXPECT_STREQ(d.trace.route_rule, "soft_route_denied");
  EXPECT_EQ(d.trace.soft_route_rule, 1);
  EXPECT_FALSE(d.trace.xray_path_allowed);

  ProxyConfigPtr socks = parse("socks5://u:p@h.example:1080");
  OrchestratorDecision s;
  ASSERT_TRUE(proxy_orchestrator_decide_proxy(socks.get(), &s));
  EXPECT_EQ(s.trace.route, ROUTE_SINGBOX) << "the preferred route was not a candidate";
  EXPECT_STREQ(s.trace.route_rule, "soft_route_override");
  EXPECT_EQ(s.trace.soft_route_rule, 2);

  // Forced proxies bypass the matrix.
  vmess->force_singbox = true;
  OrchestratorDecision f;
  ASSERT_TRUE(proxy_orchestrator_decide_proxy(vmess.get(), &f));
  EXPECT_EQ(f.trace.route, ROUTE_SINGBOX);
  EXPECT_TRUE(f.trace.soft_matrix_bypassed);
  EXPECT_STREQ(f.trace.bypass_rule, "force_singbox_bypasses_soft_matrix");
}

TEST_F(Orchestrator, SoftDecisionDropsAndCounts) {
  const std::string path = write_file("decision.json", R"({"schema":1,"decision_rules":[
    {"match":{"all":[{"fact":"proxy.transport","eq":"ws"}]},"action_kind":"drop_block","subjects":["transport.ws.core"]}]})");
  setenv("KESTRELIX_SOFT_DECISION_MATRIX_PATH", path.c_str(), 1);
  proxy_orchestrator_stats_reset();
  ProxyConfigPtr vmess = parse(vmess_ws_tls());
  RoutePlan plan;
  ASSERT_TRUE(proxy_orchestrator_build_route_plan(vmess.get(), &plan));
  EXPECT_TRUE(plan.proxy->ws->path.value.empty());
  EXPECT_TRUE(plan.proxy->ws->host.value.empty());
  ASSERT_EQ(plan.trace.soft_decision_count, 1u);
  EXPECT_STREQ(plan.trace.soft_decisions[0].subject, "transport.ws.core");
  EXPECT_EQ(plan.trace.soft_decisions[0].rule, 1);
  proxy_orchestrator_stats stats;
  proxy_orchestrator_stats_snapshot(&stats);
  EXPECT_EQ(stats.soft_decision_matches, 1u);
  EXPECT_EQ(stats.soft_decision_subjects, 1u);
  EXPECT_EQ(stats.fact_bag_builds, 2u) << "built, then rebuilt after the drop";
}

TEST_F(Orchestrator, TraceHoldsAtMostThirtyTwoEntries) {
  DecisionTrace trace;
  FieldDecision d;
  d.decision = DECISION_DROP;
  for (uint32_t f = 0; f < 40; ++f) proxy_decision_trace_add_field(&trace, f, d);
  EXPECT_EQ(trace.field_decision_count, 32u);
  for (int r = 0; r < 40; ++r) proxy_decision_trace_add_soft(&trace, "tls.insecure", r);
  proxy_decision_trace_add_soft(&trace, "tls.insecure", 0);
  EXPECT_EQ(trace.soft_decision_count, 32u);
  // A weaker decision never replaces a stronger one.
  FieldDecision weak;
  weak.decision = DECISION_REQUIRE_DEFAULT;
  proxy_decision_trace_add_field(&trace, 3, weak);
  EXPECT_EQ(trace.field_decisions[3].decision, DECISION_DROP);
  FieldDecision strong;
  strong.decision = DECISION_REJECT;
  proxy_decision_trace_add_field(&trace, 3, strong);
  EXPECT_EQ(trace.field_decisions[3].decision, DECISION_REJECT);
}

}  // namespace
