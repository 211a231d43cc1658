// The vocabulary of engine-selection decisions (routes, actions, classes,
// reason codes, decision fields) and the decision trace that carries a
// proxy's route, drops and refusals to the emitters that log and honour them.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t { ROUTE_SINGBOX = 0, ROUTE_XRAY = 1, ROUTE_REJECT = 2 };
enum : uint32_t { DECISION_EMIT = 0, DECISION_DROP = 1, DECISION_REJECT = 2, DECISION_REQUIRE_DEFAULT = 3 };
enum : uint32_t { DECISION_CLASS_HARD = 0, DECISION_CLASS_SOFT = 1 };

// Reason codes (their log names in the same order in decision_trace.cpp).
enum : uint32_t {
  REASON_NONE = 0,
  REASON_SINGBOX_SUPPORTED = 1,
  REASON_VMESS_TLS_PREFERS_XRAY = 2,
  REASON_UNSUPPORTED_PROTOCOL = 3,
  REASON_UNSUPPORTED_TRANSPORT = 4,
  REASON_FORCE_XRAY = 5,
  REASON_FORCE_SINGBOX = 6,
  REASON_RAW_PASSTHROUGH = 7,
  REASON_SOFT_ROUTE_DENIED = 8,
  REASON_SOFT_ROUTE_OVERRIDE = 9,
  REASON_SOFT_FORCE_EMIT = 10,
  REASON_SOFT_FORCE_DROP = 11,
  REASON_TLS_PARENT_MISSING = 12,
  REASON_REALITY_PARENT_MISSING = 13,
  REASON_TRANSPORT_PARENT_MISSING = 14,
  REASON_QUIC_TLS_SURFACE_UNSUPPORTED = 15,
  REASON_RAW_ONLY_LEGACY_UTLS = 16,
  REASON_RAW_ONLY_TCP_HEADER = 17,
  REASON_REALITY_SPIDER_X_UNSUPPORTED = 18,
  REASON_REALITY_PQV_UNSUPPORTED = 19,
  REASON_CERT_PIN_UNSUPPORTED = 20,
  REASON_PACKET_ENCODING_UNSUPPORTED = 21,
  REASON_HY2_FINALMASK_REQUIRES_XRAY = 22,
  REASON_KCP_FINALMASK_REQUIRES_XRAY = 23,
  REASON_KCP_CORE_INVALID = 24,
  REASON_HTTP1_TRANSPORT_ALPN_UNSUPPORTED = 25,
  REASON_KCP_EMPTY_FINALMASK_UNSUPPORTED = 26,
  REASON_XHTTP_MODE_INVALID = 27,
  REASON_XHTTP_EXTRA_UNSUPPORTED = 28,
  REASON_WS_XRAY_EXTRA_UNSUPPORTED = 29,
  REASON_ECH_RUNTIME_REQUIRES_XRAY = 30,
  REASON_ECH_QUERY_SERVER_NAME_UNSUPPORTED = 31,
  REASON_ECH_CONFIG_INVALID = 32,
  REASON_XRAY_ECH_DISABLED_STATE_UNREPRESENTABLE = 33,
  REASON_XRAY_ECH_CONFIG_INVALID = 34,
  REASON_XRAY_ECH_WITH_REALITY_UNREPRESENTABLE = 35,
  REASON_GRPC_EXTENDED_UNSUPPORTED = 36,
  REASON_VMESS_NO_TERMINATION_SIGNAL_UNSUPPORTED = 37,
  REASON_SINGBOX_REALITY_UTLS_REQUIRED = 38,
  REASON_XRAY_UTLS_DISABLED_STATE_UNREPRESENTABLE = 39,
  REASON_UTLS_CHILD_REQUIRES_PARENT = 40,
  REASON_DEFAULT_UTLS_FINGERPRINT = 41,
  REASON_UNMAPPED_FEATURE = 42,
  REASON_UNMAPPED_DECISION_FIELD = 43,
  REASON_SINGBOX_RUNTIME_LACKS_XHTTP = 44,
  REASON_SINGBOX_RUNTIME_LACKS_MKCP = 45,
  REASON_SINGBOX_RUNTIME_LACKS_TUIC = 46,
  REASON_SINGBOX_RUNTIME_LACKS_MIERU = 47,
  REASON_SINGBOX_RUNTIME_LACKS_MIERU_TRAFFIC_PATTERN = 48,
  REASON_SINGBOX_RUNTIME_LACKS_SNELL = 49,
  REASON_SINGBOX_RUNTIME_LACKS_SUDOKU = 50,
  REASON_RUNTIME_BINARY_MISSING = 51,
  REASON_RUNTIME_CONFIG_REJECTED = 52,
  REASON_LAST = 52,
};

// Decision fields (their names in the same order in decision_trace.cpp).
enum : uint32_t {
  DECISION_FIELD_TLS_UTLS = 0,
  DECISION_FIELD_TLS_FINGERPRINT = 1,
  DECISION_FIELD_TLS_UTLS_FORCE_ALPN = 2,
  DECISION_FIELD_TLS_INSECURE = 3,
  DECISION_FIELD_TLS_ECH = 4,
  DECISION_FIELD_TLS_ECH_QUERY_SERVER_NAME = 5,
  DECISION_FIELD_TLS_REALITY_SPIDER_X = 6,
  DECISION_FIELD_TLS_REALITY_PQV = 7,
  DECISION_FIELD_TLS_CERTIFICATE_PUBLIC_KEY_SHA256 = 8,
  DECISION_FIELD_TLS_PINNED_PEER_CERT_SHA256 = 9,
  DECISION_FIELD_TRANSPORT_PACKET_ENCODING = 10,
  DECISION_FIELD_TRANSPORT_TCP_FAST_OPEN = 11,
  DECISION_FIELD_TRANSPORT_RAW_TCP_HEADER = 12,
  DECISION_FIELD_TRANSPORT_XHTTP_CORE = 13,
  DECISION_FIELD_TRANSPORT_XHTTP_EXTRA = 14,
  DECISION_FIELD_TRANSPORT_HTTP = 15,
  DECISION_FIELD_TRANSPORT_H2 = 16,
  DECISION_FIELD_TRANSPORT_HTTPUPGRADE = 17,
  DECISION_FIELD_TRANSPORT_WS_CORE = 18,
  DECISION_FIELD_TRANSPORT_WS_EARLY_DATA = 19,
  DECISION_FIELD_TRANSPORT_WS_XRAY_EXTRA = 20,
  DECISION_FIELD_TRANSPORT_KCP = 21,
  DECISION_FIELD_TRANSPORT_KCP_FINALMASK = 22,
  DECISION_FIELD_TRANSPORT_GRPC_CORE = 23,
  DECISION_FIELD_TRANSPORT_GRPC_EXTENDED = 24,
  DECISION_FIELD_VMESS_NO_TERMINATION_SIGNAL = 25,
  DECISION_FIELD_HYSTERIA2_FINALMASK = 26,
};

constexpr uint32_t DECISION_FIELD_COUNT = 27;
constexpr size_t TRACE_MAX_ENTRIES = 32;

const char *proxy_decision_route_name(uint32_t route);
const char *proxy_decision_action_name(uint32_t decision);
const char *proxy_decision_class_name(uint32_t decision_class);
const char *proxy_decision_reason_name(uint32_t reason);
// "tls.utls" .. "hysteria2.finalmask" for 0..26, "unknown" beyond.
const char *proxy_decision_field_name(uint32_t field);
// Whether a field's final decisions are collected and applied.
bool proxy_decision_field_reported(uint32_t field);
// The capability feature that backs a decision field (27: unmapped).
uint32_t proxy_decision_field_feature(uint32_t field);

struct FieldDecision {
  uint32_t decision = DECISION_EMIT;
  uint32_t decision_class = DECISION_CLASS_SOFT;
  uint32_t reason = 0;
  const char *rule = nullptr;
  uint8_t reported = 0;
  const char *hint = nullptr;
};

struct TraceSoftDecision {
  const char *subject = nullptr;
  int32_t rule = 0;
};

struct TraceFieldDecision {
  uint32_t field = 0;
  uint32_t decision = 0;
  uint32_t decision_class = 0;
  uint32_t reason = 0;
  uint8_t reported = 0;
  const char *hint = nullptr;
};

// Owns no memory (every text is a constant or a catalogue name), so it is
// copied by value.
struct DecisionTrace {
  uint32_t route = ROUTE_REJECT;
  uint32_t reason = REASON_UNSUPPORTED_PROTOCOL;
  const char *builtin_rule = nullptr;
  const char *route_rule = nullptr;
  uint8_t xray_path_allowed = 0;
  uint32_t xray_path_reason = 0;
  const char *xray_path_rule = nullptr;
  uint8_t emit_reject = 0;
  uint32_t emit_reject_reason = 0;
  const char *emit_reject_rule = nullptr;
  int32_t soft_route_rule = -1;
  uint8_t soft_matrix_bypassed = 0;
  const char *bypass_rule = nullptr;
  uint64_t soft_decision_count = 0;
  TraceSoftDecision soft_decisions[TRACE_MAX_ENTRIES];
  uint64_t field_decision_count = 0;
  TraceFieldDecision field_decisions[TRACE_MAX_ENTRIES];
};

void proxy_decision_trace_init(DecisionTrace *trace);
// An entry for the same field is replaced only by an equal or stronger
// decision (reject > drop > require_default > emit); a new field is appended
// while there is room.
void proxy_decision_trace_add_field(DecisionTrace *trace, uint32_t field, const FieldDecision &decision);
// Appends (subject, rule) unless that exact pair is there, while there is room.
void proxy_decision_trace_add_soft(DecisionTrace *trace, const char *subject, int32_t rule);
