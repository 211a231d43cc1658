// DNS server endpoints: how a server text of a DNS type splits into host,
// port and path (encrypted catalog servers by their catalog endpoint), and
// whether two server texts name the same endpoint.
#pragma once

#include <cstddef>

constexpr size_t DNS_ENDPOINT_HOST_SIZE = 256;
constexpr size_t DNS_ENDPOINT_PATH_SIZE = 256;

// Splits `server` for `type` into host (256 bytes), port and path (256
// bytes). Encrypted types first ask the catalog of `catalog_role` (0 main,
// 1 bootstrap) for the server's endpoint. True when a host results; false
// for a NULL type, an empty server or an unknown type. `strict` refuses host
// names where an address is needed.
bool dns_server_parse_endpoint(const char *type, const char *server, char *host, int *port, char *path, int strict,
                               int catalog_role = 0);

// "host:port" (exactly one colon, no "/" or "?") or "[address]:port" into
// the host (256 bytes) and the port returned; otherwise the whole text is the
// host and the default is returned. NULL text: the default, host untouched.
int dns_split_host_port(const char *text, char *host, int default_port);

// Both specs parse (not strict, main catalog) for the type and give the same
// host, port and path.
bool dns_specs_equal(const char *type, const char *spec_a, const char *spec_b);

// The DNS the daemon's own name resolution bootstraps with, as configured:
// for an encrypted main DNS (engine.dns_type, default "doh") the bootstrap
// type and server in force; for a plain main DNS the main pair itself.
// 1 with type (16) and server filled, or 0.
int dns_effective_bootstrap(char *type, char *server, size_t size);
