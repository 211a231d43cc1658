// The sing-box outbound emitter with the per-proxy check.
#include "singbox/singbox_emit.h"

#include "config/singbox_version.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/singbox_binary.h"
#include "engine/config_check_cache.h"
#include "engine/decision_log.h"
#include "singbox/singbox_emit_outbound.h"
#include "proxy/link_parser.h"
#include "singbox/singbox_check.h"
#include "singbox/singbox_check_neutral.h"
#include "singbox/split_config.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// The per-proxy check's failures to run at all are logged under the apply's
// module: the per-proxy fallback's own lines say only that a proxy went.
constexpr const char *kCheckModule = "config_processes";

// One check directory for every thread: writing it, running the check and
// storing the verdict happen under this lock.
std::mutex g_check_mutex;

bool trace_has_field_reject(const DecisionTrace &t) {
  for (uint64_t i = 0; i < t.field_decision_count && i < TRACE_MAX_ENTRIES; ++i)
    if (t.field_decisions[i].decision == DECISION_REJECT) return true;
  return false;
}

void set_route(DecisionTrace *t, uint32_t route, uint32_t reason, const char *rule) {
  t->route = route;
  t->reason = reason;
  t->builtin_rule = rule;
  t->route_rule = rule;
}

EmitResult refuse(EmitResult result, uint32_t reason, const char *rule) {
  result.trace.emit_reject = 1;
  result.trace.emit_reject_reason = reason;
  result.trace.emit_reject_rule = rule;
  result.outbound.reset();
  result.status = EMIT_REJECTED;
  return result;
}

// Proves one outbound with the installed sing-box, once per distinct text.
EmitResult check_outbound(EmitResult result, const char *tag) {
  if (!tag || !*tag) return refuse(std::move(result), REASON_RUNTIME_CONFIG_REJECTED, "singbox_runtime_check_prepare_failed");
  char label[256];
  snprintf(label, sizeof label, "Per-proxy sing-box emit %s", tag);
  std::string program;
  if (!singbox_binary_path(program)) {
    logger_log(LOG_LEVEL_ERR, kCheckModule, "%s: sing-box runtime binary is missing", label);
    return refuse(std::move(result), REASON_RUNTIME_BINARY_MISSING, "singbox_runtime_binary_missing");
  }
  ConfigCheckTicket ticket;
  bool cacheable = false;
  // The text is not left on the outbound (a buffer per proxy of a large build).
  const std::string copy = json_to_text(result.outbound.get());
  if (!copy.empty()) {
    bool hit = false;
    if (config_check_cache_lookup(CONFIG_CHECK_SINGBOX, program.c_str(), copy.data(), copy.size(), &ticket, &hit) == 0) {
      if (hit) {
        result.status = EMIT_EMITTED;
        return result;
      }
      cacheable = true;
    }
  }
  // sing-box's verdict on one outbound does not depend on its tag: the same
  // outbound already passed under the neutral tag (a batch check) passes here.
  ConfigCheckTicket neutral_ticket;
  bool neutral_cacheable = false;
  if (cacheable) {
    const std::string neutral = singbox_check_neutral_text(result.outbound.get());
    bool hit = false;
    if (!neutral.empty() && config_check_cache_lookup(CONFIG_CHECK_SINGBOX, program.c_str(), neutral.data(),
                                                      neutral.size(), &neutral_ticket, &hit) == 0) {
      if (hit) {
        config_check_cache_store(program.c_str(), ticket);
        result.status = EMIT_EMITTED;
        return result;
      }
      neutral_cacheable = true;
    }
  }
  std::lock_guard<std::mutex> lock(g_check_mutex);
  if (cacheable) {
    bool hit = false;
    if (config_check_cache_lookup(CONFIG_CHECK_SINGBOX, program.c_str(), copy.data(), copy.size(), &ticket, &hit) == 0 &&
        hit) {
      result.status = EMIT_EMITTED;
      return result;
    }
  }
  const std::string dir = env_path(SINGBOX_PROXY_CHECK_DIR);
  // The checked text holds credentials: the directory is the owner's alone,
  // and the text does not outlive its check.
  const bool prepared = mkdir_p(dir.c_str(), 0700) == 0 &&
                        split_config_save_single_outbound(dir.c_str(), result.outbound.get()) == 0;
  const bool passed = prepared && singbox_gen_check_config_with(program.c_str(), dir.c_str(), label) == 0;
  fs_remove_tree(dir.c_str());
  if (!prepared) {
    logger_log(LOG_LEVEL_ERR, kCheckModule, "%s: failed to prepare per-proxy sing-box check dir", label);
    return refuse(std::move(result), REASON_RUNTIME_CONFIG_REJECTED, "singbox_runtime_check_prepare_failed");
  }
  if (!passed) return refuse(std::move(result), REASON_RUNTIME_CONFIG_REJECTED, "singbox_runtime_check_failed");
  if (cacheable) config_check_cache_store(program.c_str(), ticket);
  if (neutral_cacheable) config_check_cache_store(program.c_str(), neutral_ticket);
  result.status = EMIT_EMITTED;
  return result;
}

}  // namespace

bool singbox_check_single_outbound(json_object *outbound) {
  json_object *copy = nullptr;
  json_object *tag = nullptr;
  if (!outbound || !json_object_object_get_ex(outbound, "tag", &tag) ||
      json_object_deep_copy(outbound, &copy, nullptr) != 0)
    return false;
  EmitResult result;
  proxy_emit_result_init(&result, EMIT_FAILED);
  result.outbound = json_ptr(copy);
  const std::string name = json_object_get_string(tag);
  return check_outbound(std::move(result), name.c_str()).status == EMIT_EMITTED;
}

EmitResult singbox_emit_plan(RoutePlan *plan, const char *tag, bool run_check) {
  EmitResult result;
  proxy_emit_result_init(&result, EMIT_FAILED);
  if (plan) result.trace = plan->trace;
  if (!plan || !plan->proxy || !tag) {
    proxy_route_plan_release(plan);
    return result;
  }
  if (plan->route == ROUTE_REJECT || plan->route == ROUTE_XRAY) {
    result.status = plan->route == ROUTE_REJECT ? EMIT_REJECTED : EMIT_SKIPPED;
    if (plan->route == ROUTE_REJECT) result.trace.route = ROUTE_REJECT;
    proxy_route_plan_release(plan);
    return result;
  }
  EngineCapabilitySet caps = plan->caps;
  CanonicalProxyPtr model = proxy_canonical_wrap(std::move(plan->proxy));
  proxy_route_plan_release(plan);
  if (!model) return result;
  singbox_emit_context ctx;
  ctx.model = model.get();
  ctx.tag = tag;
  ctx.caps = &caps;
  ctx.singbox_1_14 = sing_box_version_is_1_14();
  ctx.trace = &result.trace;
  result.outbound = singbox_emit_outbound(&ctx);
  model.reset();
  if (!result.outbound) {
    const DecisionTrace &t = result.trace;
    result.status = t.emit_reject || t.route == ROUTE_REJECT || trace_has_field_reject(t) ? EMIT_REJECTED : EMIT_FAILED;
    return result;
  }
  if (!run_check) {
    result.status = EMIT_EMITTED;
    return result;
  }
  return check_outbound(std::move(result), tag);
}

EmitResult singbox_emit_bridge_emit(const ProxyConfig *proxy, RoutePlan *plan, const char *tag, bool run_check,
                                    const char *label) {
  EmitResult result;
  proxy_emit_result_init(&result, EMIT_SKIPPED);
  if (!proxy || !tag) {
    proxy_route_plan_release(plan);
    return result;
  }
  const std::string description = proxy_describe_for_log(proxy, tag, label);
  DecisionTrace &t = result.trace;
  if (proxy_config_has_raw_singbox(proxy)) {
    proxy_route_plan_release(plan);
    set_route(&t, ROUTE_SINGBOX, REASON_RAW_PASSTHROUGH, "raw_singbox_passthrough");
    json_ptr outbound = json_parse_object_strict(proxy->extra->raw_singbox_outbound);
    if (outbound && json_object_is_type(outbound.get(), json_type_object)) {
      json_object_object_del(outbound.get(), "tag");
      json_object_object_add(outbound.get(), "tag", json_object_new_string(tag));
      result.outbound = std::move(outbound);
      result.status = EMIT_EMITTED;
    } else {
      logger_log(LOG_LEVEL_ERR, "singbox_emit_bridge", "Failed to parse raw sing-box outbound JSON for %s",
                 description.c_str());
      result.status = EMIT_FAILED;
    }
  } else if (proxy_config_has_raw_xray(proxy)) {
    proxy_route_plan_release(plan);
    set_route(&t, ROUTE_XRAY, REASON_RAW_PASSTHROUGH, "raw_xray_passthrough");
    t.xray_path_allowed = 1;
    t.xray_path_reason = REASON_RAW_PASSTHROUGH;
    t.xray_path_rule = "raw_xray_passthrough";
    t.soft_route_rule = -1;
    logger_log(LOG_LEVEL_WARN, "singbox_emit_bridge",
               "%s (%s): raw xray outbound JSON is unsupported in sing-box path, skipping", description.c_str(),
               proxy_type_name(proxy->type));
  } else if (plan && plan->proxy) {
    result = singbox_emit_plan(plan, tag, run_check);
  } else {
    proxy_route_plan_release(plan);
    if (proxy_config_is_singbox_protocol(proxy)) {
      result.status = EMIT_FAILED;
      return result;
    }
    result.status = EMIT_REJECTED;
    set_route(&t, ROUTE_REJECT, REASON_UNSUPPORTED_PROTOCOL, "orchestrator_protocol_unsupported");
    t.xray_path_allowed = 0;
    t.xray_path_reason = REASON_UNSUPPORTED_PROTOCOL;
    t.xray_path_rule = "orchestrator_protocol_unsupported";
    logger_log(LOG_LEVEL_DEBUG, "singbox_emit_bridge",
               "%s (%s): legacy sing-box builder removed, protocol is unsupported in orchestrator path",
               description.c_str(), proxy_type_name(proxy->type));
  }
  proxy_orchestrator_log_decision(proxy, tag, nullptr, label && *label ? description.c_str() : nullptr, result.trace);
  return result;
}
