// Route selection in its fixed order: pre-route drops from the capability
// model, the soft decision matrix, the built-in route rules, the soft routing
// matrix, then the final field decisions for the chosen engine.
#include "engine/route_orchestrator.h"

#include "engine/decision_subjects.h"
#include "engine/field_decisions.h"
#include "engine/route_rules.h"
#include "engine/runtime_probes.h"
#include "engine/soft_matrix_files.h"
#include "platform/json_ptr.h"
#include "proxy/proxy_facts.h"
#include "proxy/xhttp_extra.h"

#include <atomic>
#include <memory>

namespace {

struct AtomicStats {
  std::atomic<uint64_t> route_select_calls{0};
  std::atomic<uint64_t> requirements_builds{0};
  std::atomic<uint64_t> singbox_caps_builds{0};
  std::atomic<uint64_t> final_route_caps_builds{0};
  std::atomic<uint64_t> fact_bag_builds{0};
  std::atomic<uint64_t> soft_decision_passes{0};
  std::atomic<uint64_t> soft_decision_matches{0};
  std::atomic<uint64_t> soft_decision_subjects{0};
};
AtomicStats g_stats;

void count(std::atomic<uint64_t> &counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

bool is_socks(proxy_type_t type) {
  return type == PROXY_TYPE_SOCKS || type == PROXY_TYPE_SOCKS4 || type == PROXY_TYPE_SOCKS4A ||
         type == PROXY_TYPE_SOCKS5;
}

// force_singbox, or force_xray where it applies, keeps the soft matrix away.
const char *soft_matrix_bypass_rule(const ProxyConfig &r) {
  if (r.force_xray && !is_socks(r.type)) return "force_xray_bypasses_soft_matrix";
  if (r.force_singbox) return "force_singbox_bypasses_soft_matrix";
  return nullptr;
}

bool matrix_active(const SoftMatrixRules *m) {
  return m && ((m->decision_loaded && !m->decision_rules.empty()) || (m->routing_loaded && !m->routing_rules.empty()));
}

// The download block of an xhttp extra carries keys beyond the two sing-box
// understands (so force_singbox may drop them rather than reject).
bool xhttp_download_has_xray_keys(const ProxyConfig *r) {
  json_ptr extra;
  const char *mode = nullptr;
  if (!xhttp_extra_load(r, &extra, &mode) || !extra) return false;
  json_object *download = nullptr;
  json_object *settings = nullptr;
  if (!json_object_object_get_ex(extra.get(), "download", &download) ||
      !xhttp_download_block_valid(download, &settings))
    return false;
  json_object_object_foreach(download, key, value) {
    (void)value;
    if (std::string_view(key) != "network" && std::string_view(key) != "xhttp_settings") return true;
  }
  return false;
}

bool force_singbox_inventory(const CanonicalProxy &m, const EngineCapabilitySet &caps, uint32_t field,
                             const FieldDecision &d) {
  if (!m.config->force_singbox || d.decision != DECISION_REJECT) return false;
  static const uint32_t pairs[][2] = {
      {DECISION_FIELD_TLS_REALITY_SPIDER_X, REASON_REALITY_SPIDER_X_UNSUPPORTED},
      {DECISION_FIELD_TLS_REALITY_PQV, REASON_REALITY_PQV_UNSUPPORTED},
      {DECISION_FIELD_TLS_PINNED_PEER_CERT_SHA256, REASON_CERT_PIN_UNSUPPORTED},
      {DECISION_FIELD_TRANSPORT_XHTTP_EXTRA, REASON_XHTTP_EXTRA_UNSUPPORTED},
      {DECISION_FIELD_TRANSPORT_WS_XRAY_EXTRA, REASON_WS_XRAY_EXTRA_UNSUPPORTED},
      {DECISION_FIELD_TRANSPORT_KCP_FINALMASK, REASON_KCP_FINALMASK_REQUIRES_XRAY},
      {DECISION_FIELD_TRANSPORT_GRPC_EXTENDED, REASON_GRPC_EXTENDED_UNSUPPORTED},
      {DECISION_FIELD_VMESS_NO_TERMINATION_SIGNAL, REASON_VMESS_NO_TERMINATION_SIGNAL_UNSUPPORTED},
      {DECISION_FIELD_HYSTERIA2_FINALMASK, REASON_HY2_FINALMASK_REQUIRES_XRAY},
  };
  bool listed = false;
  for (const auto &p : pairs) listed = listed || (p[0] == field && p[1] == d.reason);
  if (!listed) return false;
  if (field == DECISION_FIELD_TRANSPORT_XHTTP_EXTRA)
    return caps.native_xhttp && xhttp_download_has_xray_keys(m.config.get());
  return true;
}

// Step 3: options that cannot matter (left over from another transport, a
// fingerprint under disabled uTLS) and, with force_singbox, what sing-box
// cannot carry, are removed before the rules look at the proxy.
int pre_route_drops(CanonicalProxy *m, const EngineCapabilitySet &caps, DecisionTrace *trace, bool *dropped) {
  *dropped = false;
  FieldDropSet drops;
  FieldDecisionEntry recorded[DECISION_FIELD_COUNT];
  size_t n = 0;
  for (uint32_t field = 0; field < DECISION_FIELD_COUNT; ++field) {
    FieldDecision d = proxy_orchestrator_decide_field(m, ROUTE_SINGBOX, field, &caps);
    bool builtin = d.decision == DECISION_DROP &&
                   ((field == DECISION_FIELD_TLS_FINGERPRINT && d.reason == REASON_UTLS_CHILD_REQUIRES_PARENT) ||
                    (field >= DECISION_FIELD_TRANSPORT_XHTTP_CORE && field <= DECISION_FIELD_TRANSPORT_GRPC_EXTENDED &&
                     d.reason == REASON_TRANSPORT_PARENT_MISSING));
    if (builtin) {
      d.rule = "builtin_pre_route_drop";
    } else if (force_singbox_inventory(*m, caps, field, d)) {
      d.decision = DECISION_DROP;
      d.decision_class = DECISION_CLASS_HARD;
      d.reported = 1;
      d.rule = "force_singbox_inventory_drop";
    } else {
      continue;
    }
    recorded[n++] = {field, d};
    if (!proxy_subject_mark_fields(proxy_decision_subject_for_field(m, ROUTE_SINGBOX, field, d), drops.drop,
                                   sizeof drops.drop))
      return 0;
  }
  if (n == 0) return 1;
  if (!proxy_canonical_drop_fields(m, drops.drop, sizeof drops.drop)) return 0;
  *dropped = true;
  for (size_t i = 0; i < n; ++i) proxy_decision_trace_add_field(trace, recorded[i].field, recorded[i].decision);
  return 1;
}

struct SoftRecord {
  int32_t rule;
  uint32_t subject;
};

// Step 5: every matching decision rule drops its subjects.
int soft_decision_pass(CanonicalProxy *m, const SoftMatrixRules &matrix, const FactContext &context,
                       SoftRecord *records, size_t *record_count) {
  *record_count = 0;
  FieldDropSet drops;
  bool matched = false;
  for (const SoftDecisionRule &rule : matrix.decision_rules) {
    if (!proxy_soft_matrix_group_matches(rule.match, context)) continue;
    matched = true;
    for (uint32_t subject : rule.subjects) {
      if (*record_count < TRACE_MAX_ENTRIES) records[(*record_count)++] = {rule.rule_number, subject};
      if (!proxy_subject_mark_fields(subject, drops.drop, sizeof drops.drop)) return 0;
    }
  }
  if (matched && !proxy_canonical_drop_fields(m, drops.drop, sizeof drops.drop)) return 0;
  return 1;
}

// The capabilities of one engine route and its field decisions on the model.
int route_field_decisions(CanonicalProxy *model, uint32_t route, EngineCapabilitySet *caps, DecisionTrace *trace) {
  count(g_stats.final_route_caps_builds);
  if (route == ROUTE_SINGBOX)
    proxy_caps_probe_singbox(model, caps);
  else if (route == ROUTE_XRAY)
    proxy_caps_init_xray(caps);
  else
    return 0;
  return proxy_orchestrator_apply_field_decisions(model, route, caps, trace);
}

int final_field_decisions(CanonicalProxy *model, const RouteSelection &s, DecisionTrace *trace) {
  if (s.candidate_count == 0) return 1;
  EngineCapabilitySet final_caps;
  return route_field_decisions(model, s.final_route, &final_caps, trace);
}

bool raw_outbound(const ProxyConfig *p) { return proxy_config_has_raw_singbox(p) || proxy_config_has_raw_xray(p); }

}  // namespace

void proxy_orchestrator_stats_snapshot(proxy_orchestrator_stats *out) {
  if (!out) return;
  out->route_select_calls = g_stats.route_select_calls.load();
  out->requirements_builds = g_stats.requirements_builds.load();
  out->singbox_caps_builds = g_stats.singbox_caps_builds.load();
  out->final_route_caps_builds = g_stats.final_route_caps_builds.load();
  out->fact_bag_builds = g_stats.fact_bag_builds.load();
  out->soft_decision_passes = g_stats.soft_decision_passes.load();
  out->soft_decision_matches = g_stats.soft_decision_matches.load();
  out->soft_decision_subjects = g_stats.soft_decision_subjects.load();
}

void proxy_orchestrator_stats_reset() {
  for (std::atomic<uint64_t> *c :
       {&g_stats.route_select_calls, &g_stats.requirements_builds, &g_stats.singbox_caps_builds,
        &g_stats.final_route_caps_builds, &g_stats.fact_bag_builds, &g_stats.soft_decision_passes,
        &g_stats.soft_decision_matches, &g_stats.soft_decision_subjects})
    c->store(0);
}

void proxy_route_plan_init(RoutePlan *plan) {
  if (!plan) return;
  plan->proxy.reset();
  plan->caps = EngineCapabilitySet{};
  plan->route = ROUTE_REJECT;
  proxy_decision_trace_init(&plan->trace);
}

void proxy_route_plan_release(RoutePlan *plan) {
  if (plan) plan->proxy.reset();
}

void proxy_orchestrator_decision_init(OrchestratorDecision *decision) {
  if (!decision) return;
  decision->model.reset();
  decision->caps = EngineCapabilitySet{};
  decision->requirements = RouteRequirements{};
  decision->selection = RouteSelection{};
  proxy_decision_trace_init(&decision->trace);
}

int proxy_config_is_singbox_protocol(const ProxyConfig *p) {
  if (!p) return 0;
  switch (p->type) {
    case PROXY_TYPE_SOCKS: case PROXY_TYPE_SOCKS4: case PROXY_TYPE_SOCKS4A: case PROXY_TYPE_SOCKS5:
    case PROXY_TYPE_SHADOWSOCKS: case PROXY_TYPE_VLESS: case PROXY_TYPE_VMESS: case PROXY_TYPE_TROJAN:
    case PROXY_TYPE_HYSTERIA2: case PROXY_TYPE_TUIC: case PROXY_TYPE_ANYTLS: case PROXY_TYPE_MIERU:
    case PROXY_TYPE_SNELL: case PROXY_TYPE_SUDOKU:
      return 1;
    default:
      return 0;
  }
}

int proxy_config_is_orchestrated_protocol(const ProxyConfig *p) {
  if (!p) return 0;
  return proxy_config_is_singbox_protocol(p) || p->type == PROXY_TYPE_HTTP || p->type == PROXY_TYPE_HTTPS ||
         p->type == PROXY_TYPE_HYSTERIA;
}

int proxy_config_has_raw_xray(const ProxyConfig *p) { return p && !p->extra->raw_xray_outbound.empty(); }
int proxy_config_has_raw_singbox(const ProxyConfig *p) { return p && !p->extra->raw_singbox_outbound.empty(); }

int proxy_orchestrator_build_requirements(const CanonicalProxy *model, RouteRequirements *out) {
  if (!out) return 0;
  *out = RouteRequirements{};
  if (!model || !model->config) return 0;
  const ProxyConfig *r = model->config.get();
  if (r->transport.value == "xhttp") {
    out->requires_native_xhttp = 1;
    out->xhttp_profile = XHTTP_PROFILE_BASIC;
    out->transport_semantics_locked = 1;
    proxy_field_state extra_state = proxy_config_xhttp_extra_state(r);
    if (extra_state == proxy_field_state::set || extra_state == proxy_field_state::invalid) {
      out->xhttp_has_extra = 1;
      json_ptr extra;
      const char *mode = nullptr;
      json_object *download = nullptr;
      if (!r->xhttp->extra.value.empty() && xhttp_extra_load(r, &extra, &mode) && extra &&
          json_object_object_get_ex(extra.get(), "download", &download) &&
          json_object_is_type(download, json_type_object))
        out->xhttp_has_download = 1;
      out->xhttp_profile = out->xhttp_has_download ? XHTTP_PROFILE_WITH_DOWNLOAD : XHTTP_PROFILE_WITH_EXTRA;
    }
  } else if (r->transport.value == "kcp") {
    out->requires_native_mkcp = 1;
    out->transport_semantics_locked = 1;
  }
  return 1;
}

int proxy_orchestrator_select_route(CanonicalProxy *m, EngineCapabilitySet *caps, RouteRequirements *q,
                                    RouteSelection *s, bool use_soft_matrix, DecisionTrace *trace,
                                    const char **builtin_rule, int32_t *soft_route_rule) {
  if (soft_route_rule) *soft_route_rule = -1;
  if (builtin_rule) *builtin_rule = nullptr;
  if (!m || !caps || !q || !s) return 0;
  count(g_stats.route_select_calls);
  if (!m->config) return 0;

  count(g_stats.singbox_caps_builds);
  proxy_caps_probe_singbox(m, caps);
  bool pre_dropped = false;
  if (!pre_route_drops(m, *caps, trace, &pre_dropped)) return 0;
  count(g_stats.requirements_builds);
  proxy_orchestrator_build_requirements(m, q);

  // One snapshot of the compiled matrix serves every pass of this selection.
  std::shared_ptr<const SoftMatrixRules> matrix;
  if (use_soft_matrix) {
    matrix = proxy_soft_matrix_snapshot();
    if (!matrix_active(matrix.get())) matrix.reset();
  }
  const char *bypass = m->config ? soft_matrix_bypass_rule(*m->config) : nullptr;
  auto facts = std::make_unique<ProxyFactSet>();
  SoftRecord records[TRACE_MAX_ENTRIES];
  size_t record_count = 0;
  if (matrix) {
    count(g_stats.fact_bag_builds);
    if (!proxy_fact_set_build(m, facts.get())) return 0;
    count(g_stats.soft_decision_passes);
    if (bypass) {
      if (trace) {
        trace->soft_matrix_bypassed = 1;
        trace->bypass_rule = bypass;
      }
    } else {
      FactContext context{facts.get(), caps, q};
      if (!soft_decision_pass(m, *matrix, context, records, &record_count)) return 0;
    }
  }
  if (record_count > 0) {
    count(g_stats.soft_decision_matches);
    count(g_stats.soft_decision_subjects, record_count);
    for (size_t i = 0; i < record_count; ++i) {
      const DecisionSubject *subject = proxy_subject_get(records[i].subject);
      proxy_decision_trace_add_soft(trace, subject ? subject->name : nullptr, records[i].rule);
    }
    count(g_stats.requirements_builds);
    if (!proxy_orchestrator_build_requirements(m, q)) return 0;
  }
  if (pre_dropped || record_count > 0) {
    count(g_stats.singbox_caps_builds);
    proxy_caps_probe_singbox(m, caps);
  }
  if (record_count > 0) {
    count(g_stats.fact_bag_builds);
    if (!proxy_fact_set_build(m, facts.get())) return 0;
  }

  proxy_route_rules_apply(m, *q, *caps, s);
  if (builtin_rule) *builtin_rule = s->rule;

  if (matrix && s->candidate_count > 0) {
    if (bypass) {
      if (trace) {
        trace->soft_matrix_bypassed = 1;
        trace->bypass_rule = bypass;
      }
    } else if (matrix->routing_loaded) {
      FactContext context{facts.get(), caps, q};
      for (const SoftRoutingRule &rule : matrix->routing_rules) {
        if (!proxy_soft_matrix_group_matches(rule.match, context)) continue;
        proxy_soft_matrix_apply_routing(rule, s);
        if (soft_route_rule) *soft_route_rule = rule.rule_number;
        break;
      }
    }
  }
  return 1;
}

int proxy_orchestrator_select_route_final(CanonicalProxy *m, EngineCapabilitySet *caps, RouteRequirements *q,
                                          RouteSelection *s, bool use_soft_matrix, DecisionTrace *trace,
                                          const char **builtin_rule, int32_t *soft_route_rule) {
  if (!proxy_orchestrator_select_route(m, caps, q, s, use_soft_matrix, trace, builtin_rule, soft_route_rule))
    return 0;
  return final_field_decisions(m, *s, trace);
}

int proxy_orchestrator_decide(CanonicalProxyPtr *model, OrchestratorDecision *out) {
  if (!out) return 0;
  proxy_orchestrator_decision_init(out);
  if (!model || !*model) return 0;
  const char *builtin_rule = nullptr;
  if (!proxy_orchestrator_select_route_final(model->get(), &out->caps, &out->requirements, &out->selection, true,
                                             &out->trace, &builtin_rule, &out->trace.soft_route_rule))
    return 0;
  const RouteSelection &s = out->selection;
  out->trace.route = s.final_route;
  out->trace.reason = s.reason;
  out->trace.builtin_rule = builtin_rule;
  out->trace.route_rule = s.rule;
  out->trace.xray_path_allowed = s.xray_path_allowed;
  out->trace.xray_path_reason = s.xray_path_reason;
  out->trace.xray_path_rule = s.xray_path_rule;
  out->model = std::move(*model);
  return 1;
}

int proxy_orchestrator_decide_proxy(const ProxyConfig *proxy, OrchestratorDecision *out) {
  if (out) proxy_orchestrator_decision_init(out);
  if (!proxy || !out || raw_outbound(proxy) || !proxy_config_is_orchestrated_protocol(proxy)) return 0;
  CanonicalProxyPtr model = proxy_canonical_from_copy(proxy);
  return model && proxy_orchestrator_decide(&model, out);
}

int proxy_orchestrator_decide_link(std::string_view link, OrchestratorDecision *out) {
  if (out) proxy_orchestrator_decision_init(out);
  if (!out) return 0;
  CanonicalProxyPtr model = proxy_canonical_parse_link(link);
  return model && proxy_orchestrator_decide(&model, out);
}

int proxy_orchestrator_query_route(const ProxyConfig *proxy, bool use_soft_matrix, RouteSelection *s) {
  if (!s) return 0;
  *s = RouteSelection{};
  if (!proxy) return 0;
  if (proxy_config_has_raw_singbox(proxy)) {
    route_selection_add_candidate(s, ROUTE_SINGBOX);
    s->builtin_route = s->final_route = ROUTE_SINGBOX;
    s->reason = REASON_RAW_PASSTHROUGH;
    s->rule = "raw_singbox_passthrough";
    return 1;
  }
  if (proxy_config_has_raw_xray(proxy)) {
    route_selection_add_candidate(s, ROUTE_XRAY);
    s->builtin_route = s->final_route = ROUTE_XRAY;
    s->reason = REASON_RAW_PASSTHROUGH;
    s->rule = "raw_xray_passthrough";
    s->xray_path_allowed = 1;
    s->xray_path_reason = REASON_RAW_PASSTHROUGH;
    s->xray_path_rule = "raw_xray_passthrough";
    return 1;
  }
  if (!proxy_config_is_orchestrated_protocol(proxy)) return 0;
  CanonicalProxyPtr model = proxy_canonical_from_copy(proxy);
  if (!model) return 0;
  EngineCapabilitySet caps;
  RouteRequirements q;
  return proxy_orchestrator_select_route_final(model.get(), &caps, &q, s, use_soft_matrix, nullptr, nullptr, nullptr);
}

int proxy_orchestrator_route_is(const ProxyConfig *proxy, uint32_t route) {
  RouteSelection s;
  return proxy_orchestrator_query_route(proxy, true, &s) && s.candidate_count > 0 && s.final_route == route;
}

int proxy_orchestrator_build_route_plan_for(const ProxyConfig *proxy, uint32_t route, RoutePlan *plan) {
  if (!plan) return 0;
  proxy_route_plan_init(plan);
  if (!proxy || raw_outbound(proxy) || !proxy_config_is_orchestrated_protocol(proxy)) return 0;
  CanonicalProxyPtr model = proxy_canonical_from_copy(proxy);
  if (!model) return 0;
  EngineCapabilitySet caps;
  RouteRequirements requirements;
  RouteSelection selection;
  DecisionTrace trace;
  proxy_decision_trace_init(&trace);
  if (!proxy_orchestrator_select_route(model.get(), &caps, &requirements, &selection, true, &trace,
                                       &trace.builtin_rule, &trace.soft_route_rule))
    return 0;
  bool carried = false;
  for (uint64_t i = 0; i < selection.candidate_count; ++i) carried = carried || selection.candidates[i] == route;
  if (!carried) return 0;
  EngineCapabilitySet route_caps;
  if (!route_field_decisions(model.get(), route, &route_caps, &trace)) return 0;
  trace.route = route;
  trace.reason = selection.reason;
  trace.route_rule = selection.rule;
  trace.xray_path_allowed = selection.xray_path_allowed;
  trace.xray_path_reason = selection.xray_path_reason;
  trace.xray_path_rule = selection.xray_path_rule;
  plan->proxy = std::move(model->config);
  plan->caps = route_caps;
  plan->route = route;
  plan->trace = trace;
  return 1;
}

int proxy_orchestrator_build_route_plan(const ProxyConfig *proxy, RoutePlan *plan) {
  if (!plan) return 0;
  proxy_route_plan_init(plan);
  OrchestratorDecision decision;
  if (!proxy_orchestrator_decide_proxy(proxy, &decision)) return 0;
  plan->proxy = std::move(decision.model->config);
  plan->caps = decision.caps;
  plan->route = decision.selection.final_route;
  plan->trace = decision.trace;
  return 1;
}
