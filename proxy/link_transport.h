// Transport and TLS query fields of VLESS, VMess and Trojan links, the value
// setters the VMess JSON shape shares, the last validation step of those
// parsers, and the HTTP transport normalisation of imported records.
#pragma once

#include "proxy/link_parser.h"
#include "proxy/proxy_config.h"

#include <optional>
#include <string>
#include <string_view>

int proxy_read_transport_query(ProxyConfig *record, const proxy_url_parts *parts);
int proxy_finalize_link_record(ProxyConfig *record);
int proxy_transport_headers_normalize(ProxyConfig *record, const char *label);

int proxy_set_transport(ProxyConfig *record, std::optional<std::string_view> text);
int proxy_set_security(ProxyConfig *record, std::optional<std::string_view> text);
int proxy_set_fingerprint(ProxyConfig *record, std::optional<std::string_view> text);
int proxy_set_packet_encoding(ProxyConfig *record, std::optional<std::string_view> text);
// Store a text without a state; empty stores none.
int proxy_set_optional_text(std::string *field, std::optional<std::string_view> text);
// presence: 0 absent, 1 empty, 2 set, 3 given in an unusable form.
int proxy_set_http_method(ProxyConfig *record, std::optional<std::string_view> text, int presence, bool upper);
int proxy_set_headers_json(proxy_field<std::string> *field, std::optional<std::string_view> text);
int proxy_set_kcp_seed(ProxyConfig *record, std::optional<std::string_view> text, int presence);
int proxy_set_kcp_header(ProxyConfig *record, std::optional<std::string_view> text, int presence);
int proxy_set_xhttp_mode(ProxyConfig *record, std::optional<std::string_view> text, int presence);
int proxy_bool_state(proxy_field<bool> *field, std::optional<std::string_view> text, int presence);
void proxy_xhttp_word_normalize(std::string *text);
int proxy_type_word_is_http_transport(std::string_view text);
int proxy_security_word_known(std::string_view text);
int proxy_transport_is_tcp(const ProxyConfig *record);
int proxy_xhttp_extra_check(ProxyConfig *record);
