// The fixture operations the proxy self-test groups share. A fixture proxy
// record is built field by field without a parser; every operation below
// works on a copy of it whose option states are finalised first, so the
// caller's record never changes.
#pragma once

#include <cstdint>

#include "engine/emit_result.h"
#include "engine/route_orchestrator.h"
#include "platform/json_ptr.h"
#include "proxy/canonical_proxy.h"
#include "proxy/proxy_config.h"

// Gives every option held as a value with a state, whose state is still
// absent, the state a parser would have given it; then marks the record final.
void selftests_fixture_finalize(ProxyConfig *proxy);
int selftests_fixture_has_raw_json(const ProxyConfig *proxy);
// A model of the finalised copy; none for none.
CanonicalProxyPtr selftests_fixture_canonical(const ProxyConfig *proxy);

EmitResult selftests_fixture_singbox_emit(const ProxyConfig *proxy, const char *tag);
// The emitted sing-box outbound, or none when the emitter did not emit.
json_ptr selftests_fixture_singbox_outbound(const ProxyConfig *proxy, const char *tag);
EmitResult selftests_fixture_xray_chain_emit(const ProxyConfig *proxy, const char *tag);
EmitResult selftests_fixture_xray_bridge_emit(const ProxyConfig *proxy, const char *tag, const char *label);
// A link decided by the orchestrator and emitted for sing-box; status 3
// (failed) for a link that cannot be decided.
EmitResult selftests_link_singbox_emit(const char *link, const char *tag);

// The route query with the soft matrix on; 1 when decided, 0 for none.
int selftests_fixture_query_route(const ProxyConfig *proxy, RouteSelection *out);
// 1 when, with the soft matrix off, sing-box is among the candidate routes.
int selftests_fixture_singbox_candidate(const ProxyConfig *proxy);
int selftests_fixture_route_plan(const ProxyConfig *proxy, RoutePlan *plan);
// The trace's first recorded decision for the field, or none.
const TraceFieldDecision *selftests_trace_field_decision(const DecisionTrace *trace, uint32_t field);

// 1 when the file now holds exactly the text, 0 on any failure.
int selftests_write_text_file(const char *path, const char *text);
// Makes the given matrix documents the active ones (none or empty: that
// matrix off) and drops the compiled matrix, so the next route selection
// reads them. 1, or 0 when a path is longer than an override holds (both
// matrices are then off).
int selftests_soft_matrix_paths(const char *routing_path, const char *decision_path);
int selftests_soft_matrix_routing_only(const char *path);
int selftests_soft_matrix_decision_only(const char *path);
void selftests_soft_matrix_off();
