// The pieces several sing-box outbounds share: the emit context with the way
// a refusal is recorded, the transport block, the two forms of the TLS block
// (stream and QUIC protocols), ECH and durations. Each piece
// either adds keys to the outbound under construction or refuses, recording
// the reason in the context's trace.
#pragma once

#include "engine/decision_trace.h"
#include "engine/emit_values.h"
#include "platform/json_ptr.h"
#include "proxy/canonical_proxy.h"
#include "proxy/proxy_caps.h"

#include <cstdint>
#include <string>

struct singbox_emit_context {
  const CanonicalProxy *model = nullptr;
  const char *tag = nullptr;
  const EngineCapabilitySet *caps = nullptr;  // may be absent
  bool singbox_1_14 = false;
  DecisionTrace *trace = nullptr;  // may be absent
};

// Records the refusal in the trace (the rule must be a static text).
void singbox_emit_reject(singbox_emit_context *ctx, uint32_t reason, const char *rule);

bool singbox_emit_transport(singbox_emit_context *ctx, json_object *outbound);
// 0 refused (or out of memory), 1 the proxy has no TLS, 2 `tls` added.
int singbox_emit_tls(singbox_emit_context *ctx, json_object *outbound, bool reality_allowed);
bool singbox_emit_quic_tls(singbox_emit_context *ctx, json_object *outbound, bool disable_sni_allowed,
                           const char *rule_utls, const char *rule_peer_pin, const char *rule_pin_invalid);
bool singbox_emit_ech(singbox_emit_context *ctx, json_object *tls);
bool singbox_emit_alpn(json_object *tls, const ProxyConfig *proxy);
bool singbox_emit_duration(singbox_emit_context *ctx, json_object *object, const char *key,
                           const proxy_field<std::string> &field, int32_t seconds, const char *rule);
// 1 added or nothing to add, 0 refused with the rule.
int singbox_emit_headers(singbox_emit_context *ctx, json_object *object, const proxy_field<std::string> &field,
                         const char *rule);

const char *singbox_tls_server_name(const ProxyConfig *proxy);
// None for an empty text, "" for "none", the text otherwise.
const char *singbox_packet_encoding_value(const std::string &text);
// True for an empty text or one of the list (null-terminated).
bool text_in_list(const std::string &text, const char *const *list);
void singbox_log_xhttp_reject(const singbox_emit_context *ctx, const char *reason);
