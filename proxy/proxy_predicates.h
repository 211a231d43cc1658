// Small predicates and state checks on a proxy record that engine selection
// uses to refuse a proxy, or one of its options, before any outbound is built.
#pragma once

#include "proxy/proxy_config.h"

#include <cstdint>
#include <string_view>

// Non-empty text, or an option the source gave in any form (state not 0).
bool proxy_value_present(const proxy_field<std::string> &field);

bool proxy_security_is_reality(const ProxyConfig *proxy);
// Every Hysteria2 proxy, else the effective security is "tls".
bool proxy_security_is_tls(const ProxyConfig *proxy);
bool proxy_security_is_tls_or_reality(const ProxyConfig *proxy);
// Both non-empty and equal.
bool proxy_transport_is(const ProxyConfig *proxy, std::string_view name);

// TLS as the capability checks see it: Hysteria2 and TUIC always carry it.
bool proxy_tls_like(const ProxyConfig *proxy);
bool proxy_tls_or_reality(const ProxyConfig *proxy);
bool proxy_xhttp_settings_present(const ProxyConfig *proxy);
bool proxy_ws_xray_extra_present(const ProxyConfig *proxy);
bool proxy_grpc_xray_only_present(const ProxyConfig *proxy);
bool proxy_kcp_finalmask_present(const ProxyConfig *proxy);
bool proxy_ech_relevant(const ProxyConfig *proxy);
// True without an ECH configuration; else it must convert to a PEM block.
bool proxy_ech_config_decodes(const ProxyConfig *proxy);
bool proxy_config_grpc_extended_invalid(const ProxyConfig *proxy);

// The state checks: true when a violation was found, with its reason code
// and rule text; a NULL proxy passes.
bool proxy_check_core_states(const ProxyConfig *proxy, uint32_t *reason, const char **rule);
bool proxy_check_hy2_obfs_surface(const ProxyConfig *proxy, uint32_t *reason, const char **rule);
bool proxy_check_reality_states(const ProxyConfig *proxy, uint32_t *reason, const char **rule,
                                const char *rule_missing_key, const char *rule_bad_key,
                                const char *rule_bad_short_id);
