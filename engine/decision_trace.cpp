// Names of the decision vocabulary and the trace's merge rules.
#include "engine/decision_trace.h"

#include <cstring>

namespace {

const char *const kReasonNames[REASON_LAST + 1] = {
    "none", "v1_singbox_supported", "vmess_tls_prefers_xray", "unsupported_protocol", "unsupported_transport",
    "force_xray_override", "force_singbox_override", "legacy_raw_passthrough", "soft_route_denied",
    "soft_route_override", "soft_force_emit", "soft_force_drop", "tls_parent_missing", "reality_parent_missing",
    "transport_parent_missing", "quic_tls_surface_unsupported", "raw_only_legacy_utls", "raw_only_tcp_header",
    "reality_spider_x_unsupported", "reality_pqv_unsupported", "cert_pin_unsupported",
    "packet_encoding_unsupported", "hy2_finalmask_requires_xray", "kcp_finalmask_requires_xray",
    "kcp_core_invalid", "http1_transport_alpn_unsupported", "kcp_empty_finalmask_unsupported",
    "xhttp_mode_invalid", "xhttp_extra_unsupported", "ws_xray_extra_unsupported", "ech_runtime_requires_xray",
    "ech_query_server_name_unsupported", "ech_config_invalid", "xray_ech_disabled_state_unrepresentable",
    "xray_ech_config_invalid", "xray_ech_with_reality_unrepresentable", "grpc_extended_unsupported",
    "vmess_no_termination_signal_unsupported", "singbox_reality_utls_required",
    "xray_utls_disabled_state_unrepresentable", "utls_child_requires_parent", "default_utls_fingerprint",
    "unmapped_feature", "unmapped_decision_field", "singbox_runtime_lacks_xhttp", "singbox_runtime_lacks_mkcp",
    "singbox_runtime_lacks_tuic", "singbox_runtime_lacks_mieru", "singbox_runtime_lacks_mieru_traffic_pattern",
    "singbox_runtime_lacks_snell", "singbox_runtime_lacks_sudoku", "runtime_binary_missing",
    "runtime_config_rejected",
};

struct FieldRow {
  const char *name;
  bool reported;
  uint32_t feature;
};

const FieldRow kFields[DECISION_FIELD_COUNT] = {
    {"tls.utls", true, 0},
    {"tls.fingerprint", true, 1},
    {"tls.utls.force_alpn", true, 14},
    {"tls.insecure", true, 2},
    {"tls.ech", true, 3},
    {"tls.ech.query_server_name", true, 4},
    {"tls.reality.spider_x", true, 5},
    {"tls.reality.pqv", true, 6},
    {"tls.certificate_public_key_sha256", true, 7},
    {"tls.pinned_peer_cert_sha256", true, 8},
    {"transport.packet_encoding", true, 9},
    {"transport.tcp_fast_open", false, 10},
    {"transport.raw_tcp_header", true, 13},
    {"transport.xhttp.core", false, 15},
    {"transport.xhttp.extra", true, 16},
    {"transport.http", false, 17},
    {"transport.h2", false, 18},
    {"transport.httpupgrade", false, 19},
    {"transport.ws.core", false, 20},
    {"transport.ws.early_data", false, 21},
    {"transport.ws.xray_extra", true, 22},
    {"transport.kcp", false, 23},
    {"transport.kcp.finalmask", true, 12},
    {"transport.grpc.core", false, 24},
    {"transport.grpc.extended", true, 25},
    {"vmess.no_termination_signal", true, 26},
    {"hysteria2.finalmask", true, 11},
};

uint32_t strength(uint32_t decision) {
  switch (decision) {
    case DECISION_REJECT: return 3;
    case DECISION_DROP: return 2;
    case DECISION_REQUIRE_DEFAULT: return 1;
    default: return 0;
  }
}

}  // namespace

const char *proxy_decision_route_name(uint32_t route) {
  if (route == ROUTE_SINGBOX) return "singbox_canonical";
  if (route == ROUTE_XRAY) return "xray_canonical";
  return "reject";
}

const char *proxy_decision_action_name(uint32_t decision) {
  static const char *const names[] = {"emit", "drop", "reject", "require_default"};
  return decision <= DECISION_REQUIRE_DEFAULT ? names[decision] : "unknown";
}

const char *proxy_decision_class_name(uint32_t decision_class) {
  if (decision_class == DECISION_CLASS_HARD) return "hard";
  if (decision_class == DECISION_CLASS_SOFT) return "soft";
  return "unknown";
}

const char *proxy_decision_reason_name(uint32_t reason) {
  return reason <= REASON_LAST ? kReasonNames[reason] : "unknown";
}

const char *proxy_decision_field_name(uint32_t field) {
  return field < DECISION_FIELD_COUNT ? kFields[field].name : "unknown";
}

bool proxy_decision_field_reported(uint32_t field) { return field < DECISION_FIELD_COUNT && kFields[field].reported; }

uint32_t proxy_decision_field_feature(uint32_t field) {
  return field < DECISION_FIELD_COUNT ? kFields[field].feature : DECISION_FIELD_COUNT;
}

void proxy_decision_trace_init(DecisionTrace *trace) {
  if (trace) *trace = DecisionTrace{};
}

void proxy_decision_trace_add_field(DecisionTrace *trace, uint32_t field, const FieldDecision &decision) {
  if (!trace) return;
  for (uint64_t i = 0; i < trace->field_decision_count; ++i) {
    TraceFieldDecision &entry = trace->field_decisions[i];
    if (entry.field != field) continue;
    if (strength(decision.decision) < strength(entry.decision)) return;
    entry.decision = decision.decision;
    entry.decision_class = decision.decision_class;
    entry.reason = decision.reason;
    entry.reported = decision.reported;
    entry.hint = decision.hint;
    return;
  }
  if (trace->field_decision_count >= TRACE_MAX_ENTRIES) return;
  trace->field_decisions[trace->field_decision_count++] = {field, decision.decision, decision.decision_class,
                                                           decision.reason, decision.reported, decision.hint};
}

void proxy_decision_trace_add_soft(DecisionTrace *trace, const char *subject, int32_t rule) {
  if (!trace) return;
  for (uint64_t i = 0; i < trace->soft_decision_count; ++i) {
    const TraceSoftDecision &entry = trace->soft_decisions[i];
    bool same_subject = entry.subject == subject || (entry.subject && subject && std::strcmp(entry.subject, subject) == 0);
    if (same_subject && entry.rule == rule) return;
  }
  if (trace->soft_decision_count >= TRACE_MAX_ENTRIES) return;
  trace->soft_decisions[trace->soft_decision_count++] = {subject, rule};
}
