// The xray emit bridge.
#include "xray/xray_outbound_bridge.h"

#include "core/logger.h"
#include "engine/route_rules.h"
#include "proxy/link_parser.h"

namespace {

constexpr const char *kModule = "xray_outbound_bridge";

void trace_refusal(DecisionTrace *t, uint32_t reason, const char *rule) {
  t->route = ROUTE_REJECT;
  t->reason = reason;
  t->builtin_rule = rule;
  t->route_rule = rule;
  t->xray_path_allowed = 0;
  t->xray_path_reason = reason;
  t->xray_path_rule = rule;
}

bool trace_has_reject(const DecisionTrace &t) {
  for (uint64_t i = 0; i < t.field_decision_count && i < TRACE_MAX_ENTRIES; ++i)
    if (t.field_decisions[i].decision == DECISION_REJECT) return true;
  return false;
}

void log_prepare_failure(const EmitResult &result, const std::string &description, const ProxyConfig *proxy) {
  const DecisionTrace &t = result.trace;
  if (result.status != EMIT_FAILED || t.builtin_rule || t.route_rule || t.xray_path_rule) return;
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s (%s): failed to prepare xray canonical emit model", description.c_str(),
             proxy_type_name(proxy->type));
}

}  // namespace

void proxy_emit_result_init(EmitResult *result, uint32_t status) {
  if (!result) return;
  result->status = status;
  result->outbound.reset();
  proxy_decision_trace_init(&result->trace);
}

void proxy_emit_result_release(EmitResult *result) {
  if (result) result->outbound.reset();
}

EmitResult xray_outbound_bridge_emit(const ProxyConfig *proxy, RoutePlan *plan, const char *tag, const char *mark,
                                     const char *section) {
  EmitResult result;
  proxy_emit_result_init(&result, EMIT_FAILED);
  if (!proxy) {
    proxy_route_plan_release(plan);
    return result;
  }
  const std::string description = proxy_describe_for_log(proxy, tag, section);
  if (proxy_config_has_raw_singbox(proxy)) {
    proxy_route_plan_release(plan);
    result.status = EMIT_REJECTED;
    trace_refusal(&result.trace, REASON_RAW_PASSTHROUGH, "raw_singbox_passthrough");
    return result;
  }
  if (proxy_config_has_raw_xray(proxy)) {
    proxy_route_plan_release(plan);
    RoutePlan local;
    proxy_route_plan_init(&local);
    local.proxy = proxy_config_clone(proxy);
    if (!local.proxy) return result;
    local.route = ROUTE_XRAY;
    DecisionTrace &t = local.trace;
    t.route = ROUTE_XRAY;
    t.reason = REASON_RAW_PASSTHROUGH;
    t.builtin_rule = t.route_rule = t.xray_path_rule = "raw_xray_passthrough";
    t.xray_path_allowed = 1;
    t.xray_path_reason = REASON_RAW_PASSTHROUGH;
    t.soft_route_rule = -1;
    return xray_emit_outbound(&local, tag, mark, section);
  }
  if (plan && plan->proxy) {
    result = xray_emit_outbound(plan, tag, mark, section);
    if (result.status == EMIT_SKIPPED) {
      const DecisionTrace &t = result.trace;
      bool routed = t.route == ROUTE_XRAY && !t.emit_reject && !trace_has_reject(t);
      result.status = routed ? EMIT_FAILED : EMIT_REJECTED;
    }
    log_prepare_failure(result, description, proxy);
    return result;
  }
  if (!xray_carries_type(proxy->type)) {
    result.status = EMIT_REJECTED;
    trace_refusal(&result.trace, REASON_UNSUPPORTED_PROTOCOL, "orchestrator_protocol_unsupported");
    return result;
  }
  log_prepare_failure(result, description, proxy);
  return result;
}
