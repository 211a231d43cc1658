// Small value helpers several parsers share: the active transport's path and
// host normalisation, a closed-list check with a warning, bandwidth values
// with units, and a strict percent-decoder.
#pragma once

#include "proxy/proxy_config.h"

#include <json-c/json.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// 1, or 0 when the record must be rejected (a path with blanks or control
// characters).
int proxy_transport_normalize_path_host(ProxyConfig *record, const char *label);
// 1 when a non-empty value is in the list; 0 otherwise (WARN "Invalid %s '%s'
// for %s" when the value was non-empty).
int proxy_value_in_list_or_warn(const char *value, std::initializer_list<const char *> list,
                                const char *field_label);
// A non-negative rate: JSON integer, whole double, or text with an optional
// unit (b, k, m, g, t with "b"/"bps" forms, decimal multiples).
int proxy_parse_bandwidth(json_object *value, int64_t *out);
// Every "%XX" decoded ("+" stays); none for a bad or "%00" escape.
std::optional<std::string> proxy_percent_decode_strict(std::string_view text);
