// Outbound-level operations on xray JSON that the importer and the xray
// generator share: whether an outbound is a real proxy, the choice of the
// proxy outbound of a configuration, and the removal of chaining keys.
#pragma once

#include <json-c/json.h>

// 1 for an object with a `protocol` other than freedom, blackhole or dns, a
// tag other than direct, block, dns-out or reject, and not a local socks/http
// hop (an "upstream" tag or a loopback first server).
int xray_outbound_is_proxy(json_object *outbound);
// The object itself without an `outbounds` array; else its proxy outbound
// tagged "proxy", else its first proxy outbound; none otherwise. Borrowed.
json_object *xray_parser_select_outbound(json_object *object);
// Removes `proxySettings` and `streamSettings.sockopt.dialerProxy`.
void xray_outbound_strip_chaining(json_object *outbound);
// The completeness check of a supported outbound (1 passes).
int xray_outbound_validate_supported(json_object *outbound);
