// The sing-box emit door: raw pass-through, xray skips, and the per-proxy
// check that runs sing-box once per distinct outbound text.
#include "singbox/singbox_emit.h"

#include "alloc_refusal.h"
#include "engine/config_check_cache.h"
#include "engine/engine_test_util.h"
#include "json_test_util.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {

using engine_test::uuid;

class SingboxEmit : public engine_test::EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    calls = tree.root + "/calls";
    setenv("KX_SINGBOX_CALLS", calls.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KX_SINGBOX_CALLS");
    EngineEnv::TearDown();
  }
  int check_runs() {
    std::ifstream in(calls);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("check", 0) == 0) ++n;
    return n;
  }
  EmitResult emit_link(const std::string &link, bool run_check, const char *tag = "t") {
    ProxyConfigPtr p = engine_test::parse(link);
    RoutePlan plan;
    proxy_route_plan_init(&plan);
    EXPECT_EQ(proxy_orchestrator_build_route_plan(p.get(), &plan), 1);
    return singbox_emit_bridge_emit(p.get(), &plan, tag, run_check, "sec");
  }
  std::string calls;
};

const std::string kTrojan = "trojan://secret@example.com:443?security=tls&sni=a.example.org#x";

TEST_F(SingboxEmit, RawSingboxOutboundGetsTheGivenTag) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = PROXY_TYPE_SOCKS5;
  p->extra->raw_singbox_outbound = R"({"type":"socks","tag":"mine","server":"h","server_port":1})";
  EmitResult r = singbox_emit_bridge_emit(p.get(), nullptr, "given", true, nullptr);
  ASSERT_EQ(r.status, EMIT_EMITTED);
  EXPECT_EQ(compact(r.outbound.get()), R"({"type":"socks","server":"h","server_port":1,"tag":"given"})");

  p->extra->raw_singbox_outbound = "{\"type\":\"socks\"} trailing";
  log_capture_start();
  r = singbox_emit_bridge_emit(p.get(), nullptr, "given", false, nullptr);
  EXPECT_EQ(r.status, EMIT_FAILED);
  EXPECT_TRUE(logged("Failed to parse raw sing-box outbound JSON for"));
  log_capture_stop();
}

// Headers kept as text whose document the memory cannot hold: the emit
// fails (logged) and does not blame the proxy's headers; with the memory
// there the same proxy is emitted.
TEST_F(SingboxEmit, KeptHeadersTheMemoryCannotHoldFailTheEmit) {
  const std::string headers = R"({"X-Pad":")" + std::string(size_t(2) << 20, 'p') + R"("})";
  auto emit_ws = [&] {
    ProxyConfigPtr p = engine_test::parse("trojan://secret@example.com:443?security=tls&type=ws&path=/w#x");
    p->ws->headers.set(headers);
    RoutePlan plan;
    proxy_route_plan_init(&plan);
    EXPECT_EQ(proxy_orchestrator_build_route_plan(p.get(), &plan), 1);
    return singbox_emit_bridge_emit(p.get(), &plan, "t", false, "sec");
  };
  log_capture_start();
  {
    alloc_refusal_scope refused(size_t(1) << 20);
    EmitResult r = emit_ws();
    EXPECT_EQ(r.status, EMIT_FAILED);
    EXPECT_FALSE(r.trace.emit_reject);
  }
  EXPECT_TRUE(logged("Cannot allocate memory to parse outbound headers"));
  log_capture_stop();
  EXPECT_EQ(emit_ws().status, EMIT_EMITTED);
}

TEST_F(SingboxEmit, XrayPlanIsSkippedWithoutOutbound) {
  ProxyConfigPtr p = engine_test::parse(kTrojan);
  RoutePlan plan;
  proxy_route_plan_init(&plan);
  plan.proxy = proxy_config_clone(p.get());
  plan.route = ROUTE_XRAY;
  plan.trace.route = ROUTE_XRAY;
  EmitResult r = singbox_emit_plan(&plan, "t", true);
  EXPECT_EQ(r.status, EMIT_SKIPPED);
  EXPECT_EQ(r.outbound, nullptr);
  EXPECT_EQ(plan.proxy, nullptr);
}

TEST_F(SingboxEmit, CheckedOnceThenServedFromTheCache) {
  install_singbox();
  EmitResult first = emit_link(kTrojan, true);
  ASSERT_EQ(first.status, EMIT_EMITTED);
  int after_first = check_runs();
  EXPECT_GE(after_first, 1);
  EmitResult second = emit_link(kTrojan, true);
  EXPECT_EQ(second.status, EMIT_EMITTED);
  EXPECT_EQ(check_runs(), after_first);
  EXPECT_EQ(compact(first.outbound.get()), compact(second.outbound.get()));

  // The checked text holds the proxy's credentials: it is gone with its check.
  struct stat st{};
  EXPECT_NE(stat((tree.root + "/tmp/kestrelix/singbox_proxy_check").c_str(), &st), 0);
}

TEST_F(SingboxEmit, RefusedByTheCheckIsRejected) {
  install_singbox();  // default build: no mieru outbound
  ProxyConfigPtr p = proxy_config_new();
  p->type = PROXY_TYPE_MIERU;
  p->server = "example.com";
  p->port = 2000;
  p->username = "u";
  p->password = "p";
  p->protocol->mieru_transport = "TCP";
  RoutePlan plan;
  proxy_route_plan_init(&plan);
  plan.proxy = proxy_config_clone(p.get());
  plan.route = ROUTE_SINGBOX;
  plan.trace.route = ROUTE_SINGBOX;
  EmitResult r = singbox_emit_plan(&plan, "m", true);
  EXPECT_EQ(r.status, EMIT_REJECTED);
  EXPECT_EQ(r.outbound, nullptr);
  EXPECT_TRUE(r.trace.emit_reject);
  EXPECT_EQ(r.trace.emit_reject_reason, REASON_RUNTIME_CONFIG_REJECTED);
  EXPECT_STREQ(r.trace.emit_reject_rule, "singbox_runtime_check_failed");
}

// The check cannot run at all: the refusal says why, so the per-proxy
// fallback that drops the proxy for it is not left as the only word.
TEST_F(SingboxEmit, WithoutSingboxOnlyTheCheckedEmissionFails) {
  log_capture_start();
  EmitResult checked = emit_link(kTrojan, true);
  EXPECT_EQ(checked.status, EMIT_REJECTED);
  EXPECT_EQ(checked.outbound, nullptr);
  EXPECT_EQ(checked.trace.emit_reject_reason, REASON_RUNTIME_BINARY_MISSING);
  EXPECT_STREQ(checked.trace.emit_reject_rule, "singbox_runtime_binary_missing");
  EXPECT_EQ(logged_count("[config_processes] Per-proxy sing-box emit t: sing-box runtime binary is missing"), 1);
  ProxyConfigPtr raw = proxy_config_new();
  raw->type = PROXY_TYPE_SOCKS5;
  raw->extra->raw_singbox_outbound = R"({"type":"socks","tag":"r","server":"h","server_port":1})";
  EmitResult emitted = singbox_emit_bridge_emit(raw.get(), nullptr, "r", false, nullptr);
  ASSERT_NE(emitted.outbound, nullptr);
  EXPECT_FALSE(singbox_check_single_outbound(emitted.outbound.get()));
  EXPECT_EQ(logged_count("[config_processes] Per-proxy sing-box emit r: sing-box runtime binary is missing"), 1);
  log_capture_stop();
  EmitResult unchecked = emit_link(kTrojan, false);
  EXPECT_EQ(unchecked.status, EMIT_EMITTED);
  EXPECT_NE(unchecked.outbound, nullptr);
}

}  // namespace
