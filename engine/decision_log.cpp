// Route, xray path, refusals, soft matrix actions and field decisions, one
// line each; refusals at INFO, the ordinary route at DEBUG.
#include "engine/decision_log.h"

#include "core/logger.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"

#include <string>

namespace {

constexpr const char *kModule = "proxy_orchestrator";
constexpr size_t DESCRIPTION_MAX = 1100;

const char *or_none(const char *text) { return text ? text : "(none)"; }

std::string describe(const ProxyConfig *proxy, const char *tag, const char *section, const char *description) {
  std::string text;
  if (description && *description)
    text = description;
  else if (proxy)
    text = proxy_describe_source(proxy, nullptr, section);
  else
    text = proxy_format_log_context(tag, proxy);
  if (text.size() > DESCRIPTION_MAX) text.resize(DESCRIPTION_MAX);
  return text;
}

void log_field(const char *d, const TraceFieldDecision &f) {
  int level;
  switch (f.decision) {
    case DECISION_EMIT:
      if (f.decision_class == DECISION_CLASS_SOFT) return;
      level = LOG_LEVEL_DEBUG;
      break;
    case DECISION_DROP:
      if (!f.reported) return;
      level = LOG_LEVEL_INFO;
      break;
    case DECISION_REJECT:
      level = LOG_LEVEL_INFO;
      break;
    default:
      level = LOG_LEVEL_DEBUG;
      break;
  }
  logger_log(level, kModule, "%s: field=%s decision=%s class=%s reason=%s", d, proxy_decision_field_name(f.field),
             proxy_decision_action_name(f.decision), proxy_decision_class_name(f.decision_class),
             proxy_decision_reason_name(f.reason));
}

}  // namespace

void proxy_orchestrator_log_decision(const ProxyConfig *proxy, const char *tag, const char *section,
                                     const char *description, const DecisionTrace &trace) {
  const std::string text = describe(proxy, tag, section, description);
  const char *d = text.c_str();
  const bool reject = trace.route == ROUTE_REJECT;
  logger_log(reject ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG, kModule,
             "%s: route=%s reason=%s route_rule=%s builtin_rule=%s soft_route_rule=%d", d,
             proxy_decision_route_name(trace.route), proxy_decision_reason_name(trace.reason),
             or_none(trace.route_rule), or_none(trace.builtin_rule), trace.soft_route_rule);
  if (trace.xray_path_rule) {
    bool allowed = trace.xray_path_allowed && (trace.route == ROUTE_XRAY || reject);
    logger_log(reject ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG, kModule, "%s: xray_path allowed=%s reason=%s rule=%s", d,
               allowed ? "true" : "false", proxy_decision_reason_name(trace.xray_path_reason), trace.xray_path_rule);
  }
  if (trace.emit_reject)
    logger_log(LOG_LEVEL_INFO, kModule, "%s: emit_reject reason=%s rule=%s", d,
               proxy_decision_reason_name(trace.emit_reject_reason), or_none(trace.emit_reject_rule));
  if (trace.soft_matrix_bypassed)
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s: soft_matrix bypassed rule=%s", d, or_none(trace.bypass_rule));
  if (trace.soft_route_rule >= 0)
    logger_log(LOG_LEVEL_INFO, kModule, "%s: soft_route matched rule=%d final_route=%s", d, trace.soft_route_rule,
               proxy_decision_route_name(trace.route));
  for (uint64_t i = 0; i < trace.soft_decision_count && i < TRACE_MAX_ENTRIES; ++i) {
    const TraceSoftDecision &s = trace.soft_decisions[i];
    logger_log(LOG_LEVEL_INFO, kModule, "%s: soft_decision matched rule=%d subject=%s", d, s.rule,
               s.subject ? s.subject : "(unknown)");
  }
  for (uint64_t i = 0; i < trace.field_decision_count && i < TRACE_MAX_ENTRIES; ++i)
    log_field(d, trace.field_decisions[i]);
}
