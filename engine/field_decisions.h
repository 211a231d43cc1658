// Field decisions: the capability model's verdicts turned into decisions on
// the 27 decision fields of a proxy for one engine, and the final pass that
// drops the reported fields from the proxy's copy.
#pragma once

#include "engine/decision_trace.h"
#include "proxy/canonical_proxy.h"
#include "proxy/proxy_caps.h"

#include <cstddef>

struct FieldDecisionEntry {
  uint32_t field = 0;
  FieldDecision decision;
};

FieldDecision proxy_orchestrator_decide_field(const CanonicalProxy *model, uint32_t route, uint32_t field,
                                              const EngineCapabilitySet *caps);
// Decides the reported fields for the final engine, keeps the non-emit ones
// (while `out` has room) and drops what they drop. Rejects and defaults are
// only recorded: the emitters act on them. 0 for no model or record, the
// reject route, or a drop that cannot be applied.
int proxy_orchestrator_decide_fields(CanonicalProxy *model, uint32_t route, const EngineCapabilitySet *caps,
                                     FieldDecisionEntry *out, size_t capacity, size_t *count);
// The same, adding each decision to the trace (when given).
int proxy_orchestrator_apply_field_decisions(CanonicalProxy *model, uint32_t route, const EngineCapabilitySet *caps,
                                             DecisionTrace *trace);
