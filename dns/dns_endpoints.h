// DNS server endpoints: how a server text of a DNS type splits into host,
// port and path, and the configured bootstrap DNS type.
#pragma once

#include <cstddef>

constexpr size_t DNS_ENDPOINT_HOST_SIZE = 256;
constexpr size_t DNS_ENDPOINT_PATH_SIZE = 256;

// Splits `server` for `type` into host (256 bytes), port and path (256 bytes).
// True when a host results; false for a NULL type, an empty server or an
// unknown type. `strict` refuses host names where an address is needed.
bool dns_server_parse_endpoint(const char *type, const char *server, char *host, int *port, char *path, int strict);

// kestrelix.engine.bootstrap_dns_type when it reads and is a valid DNS type,
// else "udp" (out holds 16 bytes).
void dns_bootstrap_type_configured(char *out);
