// The door through which every proxy reaches the sing-box configuration: raw
// sing-box outbounds pass through, what belongs to xray is skipped, planned
// proxies become outbounds, and on request each outbound is proven by the
// installed sing-box before it is accepted (once per distinct text).
#pragma once

#include "engine/emit_result.h"
#include "engine/route_orchestrator.h"

// The directory of the per-proxy check, shared by every caller.
inline constexpr const char *SINGBOX_PROXY_CHECK_DIR = "/tmp/kestrelix/singbox_proxy_check";

// Both consume the plan. The label is a log context (a section name or a
// prebuilt "source=" description) or none.
EmitResult singbox_emit_bridge_emit(const ProxyConfig *proxy, RoutePlan *plan, const char *tag, bool run_check,
                                    const char *label);
EmitResult singbox_emit_plan(RoutePlan *plan, const char *tag, bool run_check);
// Checks one ready outbound alone (a copy under its own tag) with the
// installed sing-box, once per distinct text; true when sing-box accepts it.
bool singbox_check_single_outbound(json_object *outbound);
