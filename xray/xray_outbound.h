// The xray outbound builder: one proxy routed to xray becomes one xray-core
// outbound (`tag`, `protocol`, `settings`, `streamSettings`) after a sanity
// gate that refuses every state xray cannot represent; raw xray outbounds of
// the user pass through cleaned. `xray_emit_outbound` itself is declared with
// the emit bridge (xray/xray_outbound_bridge.h).
#pragma once

#include "engine/emit_result.h"
#include "engine/route_orchestrator.h"
#include "platform/json_ptr.h"

#include <cstdarg>
#include <string>

// Builds the proxy's route plan (unless it carries raw JSON) and hands it to
// the emit bridge. Status 3 for a missing proxy or an empty tag.
EmitResult xray_emit_proxy(const ProxyConfig *proxy, const char *tag, const char *mark, const char *label);
// The bridge without a mark, for chain outbounds: chaining keys removed.
EmitResult xray_chain_emit_outbound(const ProxyConfig *proxy, RoutePlan *plan, const char *tag, const char *label);

// The outbound's `streamSettings` and its `sockopt`, created when missing or
// not objects.
json_object *xray_outbound_stream_settings(json_object *outbound);
json_object *xray_stream_sockopt(json_object *stream);
// `streamSettings.sockopt.mark` = the text read as an integer (base 0), when
// the text is non-empty.
void xray_outbound_set_mark(json_object *outbound, const char *mark);

std::string xray_key_to_camel_case(const std::string &key);
// A copy with object keys camelised (unless keep_keys; `headers` members keep
// theirs) and null members dropped.
json_ptr xray_json_camelize(json_object *value, bool keep_keys);
void json_prune_nulls(json_object *value);
// The proxy's finalmask as an object into *out; none (WARN for text that is
// not one). False when the memory to parse it was refused (logged).
bool xray_finalmask_object(const ProxyConfig *proxy, const char *tag, const char *label, const char *name,
                           json_ptr *out);

// Logs under "xray_generator" as "<source=...>: msg", "Section <label>: msg"
// or the message alone.
void xray_generator_log(int level, const char *label, const char *format, ...) __attribute__((format(printf, 3, 4)));
void xray_chain_log_error(const char *label, const char *format, ...) __attribute__((format(printf, 2, 3)));
