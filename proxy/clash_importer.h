// The Clash YAML importer: the `proxies` list of a Clash document turned into
// proxy records.
#pragma once

#include <cstddef>
#include <vector>

#include "proxy/proxy_config.h"

// Decides for each record that passed every check: 1 keeps it, 0 drops it.
using clash_parser_filter_fn = int (*)(ProxyConfig *record, void *context);

// 0 with the records (at most max_count) in `out`, -1 on failure,
// ERROR_MEMORY (logged) when memory the document needs was refused; nothing
// is kept on failure.
// `validated` (optional) counts records that passed every check, before the
// filter.
int clash_parser_parse_yaml(const char *text, std::vector<ProxyConfigPtr> *out, size_t max_count,
                            clash_parser_filter_fn filter, void *filter_context, size_t *validated);
int clash_parser_parse_yaml_all(const char *text, std::vector<ProxyConfigPtr> *out, size_t max_count);
