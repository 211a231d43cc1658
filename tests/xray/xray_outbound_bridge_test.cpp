// The xray side of the emit bridge: refusals with their reasons, and a plan
// handed to an xray outbound emitter that this build does not have.
#include "xray/xray_outbound_bridge.h"

#include "engine/engine_test_util.h"

#include <gtest/gtest.h>

namespace {

using engine_test::EngineEnv;

class XrayBridge : public EngineEnv {};

TEST_F(XrayBridge, RefusesWhatIsNotItsAndBuildsWhatIsRoutedToXray) {
  ProxyConfigPtr vless = engine_test::parse("vless://" + engine_test::uuid() +
                                            "@h.example:443?security=tls&sni=a.example#n");
  ProxyConfig raw = *vless;
  raw.extra->raw_singbox_outbound = R"({"type":"vless"})";
  RoutePlan plan;
  EmitResult r = xray_outbound_bridge_emit(&raw, &plan, "t", nullptr, "sec");
  EXPECT_EQ(r.status, EMIT_REJECTED);
  EXPECT_STREQ(r.trace.route_rule, "raw_singbox_passthrough");
  EXPECT_EQ(r.trace.reason, REASON_RAW_PASSTHROUGH);

  ProxyConfig tuic;
  tuic.type = PROXY_TYPE_TUIC;
  tuic.server = "h.example";
  tuic.port = 443;
  RoutePlan empty;
  EmitResult refused = xray_outbound_bridge_emit(&tuic, &empty, "t", nullptr, "sec");
  EXPECT_EQ(refused.status, EMIT_REJECTED);
  EXPECT_STREQ(refused.trace.xray_path_rule, "orchestrator_protocol_unsupported");

  RoutePlan singbox_plan;
  ASSERT_TRUE(proxy_orchestrator_build_route_plan(vless.get(), &singbox_plan));
  ASSERT_EQ(singbox_plan.route, ROUTE_SINGBOX);
  EmitResult not_ours = xray_outbound_bridge_emit(vless.get(), &singbox_plan, "t", nullptr, "sec");
  EXPECT_EQ(not_ours.status, EMIT_REJECTED);
  EXPECT_EQ(not_ours.outbound, nullptr);
  EXPECT_EQ(singbox_plan.proxy, nullptr) << "the plan was consumed";

  ProxyConfigPtr vmess = engine_test::parse(engine_test::vmess_ws_tls());
  RoutePlan xray_plan;
  ASSERT_TRUE(proxy_orchestrator_build_route_plan(vmess.get(), &xray_plan));
  ASSERT_EQ(xray_plan.route, ROUTE_XRAY);
  EmitResult built = xray_outbound_bridge_emit(vmess.get(), &xray_plan, "t", nullptr, "sec");
  ASSERT_EQ(built.status, EMIT_EMITTED);
  ASSERT_NE(built.outbound, nullptr);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(built.outbound.get(), "protocol")), "vmess");
  EXPECT_EQ(xray_plan.proxy, nullptr) << "the plan was consumed";
}

}  // namespace
