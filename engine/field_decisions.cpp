// From feature verdicts to field decisions, and the final drop pass.
#include "engine/field_decisions.h"

#include "engine/decision_subjects.h"

FieldDecision proxy_orchestrator_decide_field(const CanonicalProxy *model, uint32_t route, uint32_t field,
                                              const EngineCapabilitySet *caps) {
  FieldDecision d;
  if (!model || !model->config) {
    d.decision = DECISION_REJECT;
    d.decision_class = DECISION_CLASS_HARD;
    d.reason = REASON_UNSUPPORTED_PROTOCOL;
    d.rule = "missing_model";
    return d;
  }
  uint32_t feature = proxy_decision_field_feature(field);
  if (feature >= CAPS_FEATURE_COUNT) {
    d.decision = DECISION_REJECT;
    d.decision_class = DECISION_CLASS_HARD;
    d.reason = REASON_UNMAPPED_DECISION_FIELD;
    d.rule = "unmapped_decision_field";
    return d;
  }
  CapsCheckResult check = proxy_caps_check_feature(feature, model->config.get(), route == ROUTE_XRAY, caps);
  d.reason = proxy_caps_reason_code(check.reason_index);
  d.hint = check.hint;
  switch (check.verdict) {
    case CAPS_VERDICT_EMIT:
      d.decision = DECISION_EMIT;
      d.decision_class = DECISION_CLASS_SOFT;
      d.rule = "capability_emit";
      break;
    case CAPS_VERDICT_DROP:
    case CAPS_VERDICT_DROP_REPORT:
      d.decision = DECISION_DROP;
      d.decision_class = DECISION_CLASS_HARD;
      d.rule = "capability_drop";
      d.reported = check.verdict == CAPS_VERDICT_DROP_REPORT;
      break;
    case CAPS_VERDICT_REQUIRE_DEFAULT:
      d.decision = DECISION_REQUIRE_DEFAULT;
      d.decision_class = DECISION_CLASS_SOFT;
      d.rule = "capability_require_default";
      break;
    default:
      d.decision = DECISION_REJECT;
      d.decision_class = DECISION_CLASS_HARD;
      d.rule = "capability_reject";
      break;
  }
  return d;
}

int proxy_orchestrator_decide_fields(CanonicalProxy *model, uint32_t route, const EngineCapabilitySet *caps,
                                     FieldDecisionEntry *out, size_t capacity, size_t *count) {
  if (count) *count = 0;
  if (!model || !model->config || route == ROUTE_REJECT) return 0;
  FieldDropSet drops;
  bool marked = false;
  size_t stored = 0;
  for (uint32_t field = 0; field < DECISION_FIELD_COUNT; ++field) {
    FieldDecision d = proxy_orchestrator_decide_field(model, route, field, caps);
    if (!proxy_decision_field_reported(field) || d.decision == DECISION_EMIT) continue;
    if (out && stored < capacity) out[stored++] = {field, d};
    if (d.decision != DECISION_DROP) continue;
    uint32_t subject = proxy_decision_subject_for_field(model, route, field, d);
    if (!proxy_subject_mark_fields(subject, drops.drop, sizeof drops.drop)) return 0;
    marked = true;
  }
  if (count) *count = stored;
  if (marked && !proxy_canonical_drop_fields(model, drops.drop, sizeof drops.drop)) return 0;
  return 1;
}

int proxy_orchestrator_apply_field_decisions(CanonicalProxy *model, uint32_t route, const EngineCapabilitySet *caps,
                                             DecisionTrace *trace) {
  if (!trace) return proxy_orchestrator_decide_fields(model, route, caps, nullptr, 0, nullptr);
  FieldDecisionEntry entries[DECISION_FIELD_COUNT];
  size_t count = 0;
  if (!proxy_orchestrator_decide_fields(model, route, caps, entries, DECISION_FIELD_COUNT, &count)) return 0;
  for (size_t i = 0; i < count; ++i) proxy_decision_trace_add_field(trace, entries[i].field, entries[i].decision);
  return 1;
}
