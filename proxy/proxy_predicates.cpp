// Predicates and state checks over the option states the parsers and the
// record validation leave behind (state 3: given, unusable, kept).
#include "proxy/proxy_predicates.h"

#include "core/json_helpers.h"
#include "platform/json_ptr.h"
#include "proxy/proxy_finalise.h"

#include <cstring>

namespace {

bool text_equals(const char *text, std::string_view want) { return text && want == text; }

bool report(uint32_t *reason, const char **rule, uint32_t code, const char *text) {
  if (reason) *reason = code;
  if (rule) *rule = text;
  return true;
}

// Keys of `object` are all among `allowed`.
bool keys_among(json_object *object, std::initializer_list<const char *> allowed) {
  json_object_object_foreach(object, key, value) {
    (void)value;
    bool known = false;
    for (const char *a : allowed) known = known || std::strcmp(key, a) == 0;
    if (!known) return false;
  }
  return true;
}

bool absent_or_empty_string(json_object *object, const char *key) {
  json_object *value = nullptr;
  if (!json_object_object_get_ex(object, key, &value)) return true;
  return json_object_is_type(value, json_type_string) && json_object_get_string_len(value) == 0;
}

// {"udp":[{"type":"mkcp-legacy","settings":{"header":"","value":""}}]} with
// every settings member optional: a legacy mKCP mask that carries nothing.
// The text came from a subscription: a document the memory cannot hold is
// not read (logged), since one parsed into what is left could look empty;
// the emit that reads the mask then fails on the same refusal.
bool kcp_finalmask_is_empty_legacy(const std::string &text) {
  json_ptr root;
  if (text.empty() || !json_parse_kept(text, "proxy_predicates", "FinalMask JSON", &root)) return false;
  if (!root || !json_object_is_type(root.get(), json_type_object)) return false;
  if (json_object_object_length(root.get()) != 1) return false;
  json_object *udp = nullptr;
  if (!json_object_object_get_ex(root.get(), "udp", &udp) || !json_object_is_type(udp, json_type_array) ||
      json_object_array_length(udp) != 1)
    return false;
  json_object *mask = json_object_array_get_idx(udp, 0);
  if (!json_object_is_type(mask, json_type_object) || !keys_among(mask, {"type", "settings"})) return false;
  json_object *type = nullptr;
  if (!json_object_object_get_ex(mask, "type", &type) || !json_object_is_type(type, json_type_string) ||
      std::strcmp(json_object_get_string(type), "mkcp-legacy") != 0)
    return false;
  json_object *settings = nullptr;
  if (!json_object_object_get_ex(mask, "settings", &settings)) return true;
  if (!json_object_is_type(settings, json_type_object) || !keys_among(settings, {"header", "value"})) return false;
  return absent_or_empty_string(settings, "header") && absent_or_empty_string(settings, "value");
}

}  // namespace

bool proxy_value_present(const proxy_field<std::string> &field) { return !field.value.empty() || field.present(); }

bool proxy_security_is_reality(const ProxyConfig *proxy) {
  return proxy && text_equals(proxy_config_security(proxy), "reality");
}

bool proxy_security_is_tls(const ProxyConfig *proxy) {
  if (!proxy) return false;
  if (proxy->type == PROXY_TYPE_HYSTERIA2) return true;
  return text_equals(proxy_config_effective_security(proxy), "tls");
}

bool proxy_security_is_tls_or_reality(const ProxyConfig *proxy) {
  return proxy_security_is_tls(proxy) || proxy_security_is_reality(proxy);
}

bool proxy_transport_is(const ProxyConfig *proxy, std::string_view name) {
  return proxy && !name.empty() && !proxy->transport.value.empty() && proxy->transport.value == name;
}

bool proxy_tls_like(const ProxyConfig *proxy) {
  return proxy && (proxy->type == PROXY_TYPE_TUIC || proxy_security_is_tls(proxy));
}

bool proxy_tls_or_reality(const ProxyConfig *proxy) {
  return proxy_tls_like(proxy) || proxy_security_is_reality(proxy);
}

bool proxy_xhttp_settings_present(const ProxyConfig *proxy) {
  return proxy && (proxy_field_state_holds_value(proxy_config_xhttp_mode_state(proxy)) || proxy_field_state_holds_value(proxy_config_xhttp_extra_state(proxy)));
}

bool proxy_ws_xray_extra_present(const ProxyConfig *proxy) {
  return proxy && (proxy_field_state_holds_value(proxy_config_ws_accept_proxy_protocol_state(proxy)) ||
                   proxy_field_state_holds_value(proxy_config_ws_heartbeat_period_state(proxy)));
}

bool proxy_grpc_xray_only_present(const ProxyConfig *proxy) {
  return proxy && (proxy_value_present(proxy->grpc->authority) ||
                   proxy_value_present(proxy->grpc->mode));
}

bool proxy_kcp_finalmask_present(const ProxyConfig *proxy) {
  return proxy && proxy->type != PROXY_TYPE_HYSTERIA2 && proxy_field_state_holds_value(proxy_config_finalmask_state(proxy));
}

bool proxy_ech_relevant(const ProxyConfig *proxy) {
  return proxy && (!proxy->tls->ech_config.empty() || !proxy->tls->ech_query_server_name.empty() ||
                   proxy_config_ech_state(proxy) == proxy_toggle::off ||
                   proxy_config_ech_state(proxy) == proxy_toggle::invalid);
}

bool proxy_ech_config_decodes(const ProxyConfig *proxy) {
  if (!proxy || proxy->tls->ech_config.empty()) return true;
  std::optional<std::string> pem = ech_config_to_pem(proxy->tls->ech_config);
  return pem && !pem->empty();
}

bool proxy_config_grpc_extended_invalid(const ProxyConfig *proxy) {
  if (!proxy) return false;
  return proxy->grpc->mode.is_invalid() || proxy->grpc->authority.is_invalid() ||
         proxy->grpc->idle_timeout.is_invalid() ||
         proxy->grpc->health_check_timeout.is_invalid() ||
         proxy->grpc->permit_without_stream.is_invalid();
}

bool proxy_check_core_states(const ProxyConfig *proxy, uint32_t *reason, const char **rule) {
  if (!proxy) return false;
  if (proxy_config_transport_state(proxy) == proxy_field_state::invalid) return report(reason, rule, 4, "invalid_transport_state");
  if (proxy_config_security_state(proxy) == proxy_field_state::invalid) return report(reason, rule, 3, "invalid_security_state");
  proxy_field_state flow = proxy_config_flow_state(proxy);
  if (flow == proxy_field_state::invalid) return report(reason, rule, 3, "invalid_flow_state");
  if (flow == proxy_field_state::set && proxy->type != PROXY_TYPE_VLESS) return report(reason, rule, 3, "flow_requires_vless");
  if (proxy_transport_is(proxy, "kcp") && kcp_finalmask_is_empty_legacy(proxy->extra->finalmask.value))
    return report(reason, rule, 26, "kcp_empty_mkcp_legacy_finalmask_unsupported");
  return false;
}

bool proxy_check_hy2_obfs_surface(const ProxyConfig *proxy, uint32_t *reason, const char **rule) {
  if (!proxy || proxy->type != PROXY_TYPE_HYSTERIA2) return false;
  bool invalid = proxy->hysteria->obfs.is_invalid() || proxy->hysteria->obfs_password.is_invalid();
  bool half = proxy->hysteria->obfs.value.empty() != proxy->hysteria->obfs_password.value.empty();
  if (invalid || half) return report(reason, rule, 3, "hy2_obfs_surface_invalid");
  return false;
}

bool proxy_check_reality_states(const ProxyConfig *proxy, uint32_t *reason, const char **rule,
                                const char *rule_missing_key, const char *rule_bad_key,
                                const char *rule_bad_short_id) {
  if (!proxy_security_is_reality(proxy)) return false;
  if (proxy_config_reality_public_key_state(proxy) == proxy_field_state::invalid) return report(reason, rule, 3, rule_bad_key);
  if (proxy_config_reality_short_id_state(proxy) == proxy_field_state::invalid) return report(reason, rule, 3, rule_bad_short_id);
  if (proxy->reality->public_key.value.empty()) return report(reason, rule, 3, rule_missing_key);
  return false;
}
