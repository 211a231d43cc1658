// DNS server endpoints: how a server text of a DNS type splits into host,
// port and path (catalog servers by their catalog endpoint), and whether two
// server texts name the same endpoint.
#pragma once

#include <cstddef>

constexpr size_t DNS_ENDPOINT_HOST_SIZE = 256;
constexpr size_t DNS_ENDPOINT_PATH_SIZE = 256;

// Splits `server` for `type` into host (256 bytes), port and path (256
// bytes); encrypted types first ask the catalog of `catalog_role` (0 main,
// 1 bootstrap). True when a non-empty host results; false for a NULL type,
// an empty server or an unknown type.
bool dns_server_parse_endpoint(const char *type, const char *server, char *host, int *port, char *path,
                               int catalog_role);

// Both specs parse (main catalog) for the type and give the same host, port
// and path.
bool dns_specs_equal(const char *type, const char *spec_a, const char *spec_b);

// "host:port" or "[address]:port": the host into `host` (256 bytes) and the
// port returned; the default when there is none or it is not 1..65535. A text
// with more than one ":" (a bare IPv6 address) or a "/" or "?" is a host as a
// whole. NULL text: the default, host untouched.
int dns_split_host_port(const char *text, char *host, int default_port);
