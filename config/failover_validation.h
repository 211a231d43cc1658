// Failover settings checked before a configuration is accepted: the main
// route of a section with failover must be a kind that supports it and have a
// usable source, and the backup target must be configured and parse. Proxy
// sources are parsed to check them and freed at once. Nothing is logged here;
// the loader logs the reason.
#pragma once

#include <cstddef>

#include "config/section_record.h"

constexpr size_t FAILOVER_MESSAGE_SIZE = 256;

// 1 valid, 0 not with the reason in `message` (emptied first; it may stay
// empty). A section without failover_enabled is valid.
int section_validate_failover(const section_record *section, char *message, size_t size);
// 1 when the text is a JSON object without "outbounds" or with a non-empty
// array "outbounds"; otherwise 0 and the reason, `label` naming the side.
int failover_check_outbound_json(const char *json, char *message, size_t size, const char *label);
// 1 for a parsed record of a type failover can run; 0 for none (the parser's
// last error) or a Mieru or NaiveProxy record.
int failover_check_parsed_proxy(const ProxyConfig *proxy, char *message, size_t size, const char *label);

// The check of an OpenFlux main route's client profile: 0, or -1 with the
// reason in `error` (cut to size). The managed components build profiles and
// install the check at start-up; without one an OpenFlux main route is refused.
using failover_openflux_check_fn = int (*)(const section_record *section, char *error, size_t size);
// Installs the check (none removes it).
void failover_install_openflux_check(failover_openflux_check_fn fn);
