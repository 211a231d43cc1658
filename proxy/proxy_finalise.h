// The checks that accept or refuse a parsed proxy record and settle its
// option states (host and SNI, VMess cipher, TLS fingerprint, pins, ECH,
// REALITY keys, VLESS encryption, obfs), then mark it final.
#pragma once

#include "proxy/link_fields.h"
#include "proxy/proxy_config.h"

#include <optional>
#include <string>
#include <string_view>

// The record when accepted (final), none when the host or SNI is unusable.
// The record stays with the caller either way.
ProxyConfig *proxy_config_validate_and_finalize(ProxyConfig *record);
// The same taking ownership: none (record freed) on refusal.
ProxyConfigPtr proxy_config_finalize_or_free(ProxyConfigPtr record);

int proxy_check_vmess_cipher(ProxyConfig *record, const char *label);
void proxy_check_tls(ProxyConfig *record);
void proxy_check_reality(ProxyConfig *record, const char *label);
void proxy_check_vless_encryption(ProxyConfig *record, const char *label);
int proxy_check_obfs(ProxyConfig *record, const char *label, bool clean_first);
proxy_field_state proxy_config_recheck_states(ProxyConfig *record);

std::optional<std::string> ech_config_to_pem(std::string_view text);
int ech_value_is_query_server(std::string_view text);
std::optional<std::string> ech_value_normalize(std::string_view text);
std::optional<std::string> ech_source_for_xray(const ProxyConfig *record);
void text_trim_inplace(std::string *text);
int tls_fingerprint_is_hello_name(std::string_view text);
void proxy_field_clean_or_clear(std::string *field, const char *label, const char *field_label,
                                const proxy_identity &identity, bool secret = false);
