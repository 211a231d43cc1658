// The outcome of emitting one proxy as an engine outbound: its status, the
// outbound object and the decision trace the emitter acted on.
#pragma once

#include "engine/decision_trace.h"
#include "platform/json_ptr.h"

#include <cstdint>

enum : uint32_t { EMIT_SKIPPED = 0, EMIT_EMITTED = 1, EMIT_REJECTED = 2, EMIT_FAILED = 3 };

struct EmitResult {
  uint32_t status = EMIT_SKIPPED;
  json_ptr outbound;
  DecisionTrace trace;
};

void proxy_emit_result_init(EmitResult *result, uint32_t status);
void proxy_emit_result_release(EmitResult *result);
