// DNS server endpoints: how a server text of a DNS type splits into host,
// port and path, and whether two server texts name the same endpoint.
#pragma once

#include <cstddef>

constexpr size_t DNS_ENDPOINT_HOST_SIZE = 256;
constexpr size_t DNS_ENDPOINT_PATH_SIZE = 256;

// Splits `server` for `type` into host (256 bytes), port and path (256 bytes).
// True when a host results; false for a NULL type, an empty server or an
// unknown type. `strict` refuses host names where an address is needed.
bool dns_server_parse_endpoint(const char *type, const char *server, char *host, int *port, char *path, int strict);

// "host:port" (exactly one colon, no "/" or "?") or "[address]:port" into
// the host (256 bytes) and the port returned; otherwise the whole text is the
// host and the default is returned.
int dns_split_host_port(const char *text, char *host, int default_port);

// Both specs parse (not strict) for the type and give the same host, port
// and path.
bool dns_specs_equal(const char *type, const char *spec_a, const char *spec_b);
