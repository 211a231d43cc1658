// The xray side of the emit bridge: a route plan (or a raw xray outbound)
// handed to the xray outbound emitter, with raw sing-box outbounds and
// protocols xray cannot carry refused with their reasons.
#pragma once

#include "engine/emit_result.h"
#include "engine/route_orchestrator.h"

EmitResult xray_outbound_bridge_emit(const ProxyConfig *proxy, RoutePlan *plan, const char *tag, const char *mark,
                                     const char *section);

// The xray outbound emitter: turns a plan routed to xray into an outbound.
// Consumes the plan.
EmitResult xray_emit_outbound(RoutePlan *plan, const char *tag, const char *mark, const char *section);
