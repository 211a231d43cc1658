// The vocabulary of engine-selection decisions (routes, actions, classes,
// reason codes, decision fields) and the decision trace that carries a
// proxy's route, drops and refusals to the emitters that log and honour them.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t { ROUTE_SINGBOX = 0, ROUTE_XRAY = 1, ROUTE_REJECT = 2 };
enum : uint32_t { DECISION_EMIT = 0, DECISION_DROP = 1, DECISION_REJECT = 2, DECISION_REQUIRE_DEFAULT = 3 };
enum : uint32_t { DECISION_CLASS_HARD = 0, DECISION_CLASS_SOFT = 1 };

// Reason codes with a fixed meaning elsewhere in engine selection.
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
  REASON_UNMAPPED_DECISION_FIELD = 43,
  REASON_RUNTIME_BINARY_MISSING = 51,
  REASON_RUNTIME_CONFIG_REJECTED = 52,
  REASON_LAST = 52,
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
