// The xray JSON importer: outbounds of an xray configuration (a section's own
// xray JSON, a chain or failover outbound, an xray-format subscription)
// turned into proxy records.
#pragma once

#include <cstddef>
#include <vector>

#include "proxy/proxy_config.h"

// Decides for each parsed record: 1 keeps it, 0 drops it.
using xray_parser_filter_fn = int (*)(ProxyConfig *record, void *context);

// Every proxy outbound of the text, at most max_count, into `out` (owned by
// the caller). `validated` (optional) counts the outbounds considered;
// config_mode keeps each record's raw outbound JSON. 0, or -1 on failure.
int xray_parser_parse_json(const char *text, std::vector<ProxyConfigPtr> *out, size_t max_count,
                           xray_parser_filter_fn filter, void *filter_context, size_t *validated,
                           bool config_mode);
// The proxy outbound of one xray JSON text (a single outbound or a
// configuration with "outbounds"), named `name`; none on failure.
ProxyConfigPtr xray_parser_parse_config_text(const char *text, const char *name);
