// The xray JSON importer: outbounds of an xray configuration (a section's own
// xray JSON, a chain or failover outbound, an xray-format subscription)
// turned into proxy records, with the outbound-level operations the importer
// and the xray generator share.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <vector>

#include "proxy/proxy_config.h"

// Decides for each parsed record: 1 keeps it, 0 drops it.
using xray_parser_filter_fn = int (*)(ProxyConfig *record, void *context);

// 1 for a body that looks like an xray subscription (an array holding
// "outbounds" and "protocol").
int xray_parser_detect_body(const char *text, size_t length);
// Every proxy outbound of the text, at most max_count, into `out` (owned by
// the caller). `validated` (optional) counts the records parsed before the
// filter; config_mode keeps each record's raw outbound JSON as written. 0,
// ERROR_MEMORY (logged) when the parsed document would not fit into memory
// or the memory for a record's texts was refused (nothing kept then), or -1
// on any other failure.
int xray_parser_parse_json(const char *text, std::vector<ProxyConfigPtr> *out, size_t max_count,
                           xray_parser_filter_fn filter, void *filter_context, size_t *validated,
                           bool config_mode);
// The proxy outbound of one xray JSON text (a single outbound or a
// configuration with "outbounds"), named `name`; none on failure (a
// document too large for the memory there is included, and logged).
ProxyConfigPtr xray_parser_parse_config_text(const char *text, const char *name);
// The outbound itself, or the proxy outbound of a configuration (the one
// tagged "proxy" first); borrowed, none when there is none.
json_object *xray_parser_select_outbound(json_object *object);
ProxyConfigPtr xray_parser_parse_config_outbound(json_object *outbound, const char *name);

// One outbound in subscription mode.
ProxyConfigPtr xray_parser_parse_outbound(json_object *outbound, const char *name);
int xray_outbound_validate_supported(json_object *outbound, const char *name);
int xray_parser_read_stream_settings(json_object *outbound, ProxyConfig *record);
proxy_type_t xray_parser_protocol_type(const char *protocol);
int xray_outbound_is_proxy(json_object *outbound);
void xray_outbound_strip_chaining(json_object *outbound);
int xray_parser_outbound_endpoint(json_object *outbound, const char **address, int *port);
void xray_parser_fill_endpoint(ProxyConfig *record, json_object *outbound);
// The outbound as compact JSON without its chaining. Outbounds of a
// subscription also lose what binds them to this router's sockets
// (sendThrough, sockopt mark, interface, tproxy); a user's own JSON keeps it.
int xray_parser_store_raw_outbound(ProxyConfig *record, json_object *outbound, bool from_subscription = false);
void xray_parser_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
