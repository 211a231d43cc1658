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


constexpr size_t DNS_SERVER_SPEC_SIZE = 640;    // "%s|%d|%s" of host, port and path
constexpr size_t DNS_CANDIDATE_KEY_SIZE = 672;  // "%s|%s" of type and server spec

// The server spec of a server text for the type (main catalog); an empty
// text stands for the type's default server. 1 or 0.
int dns_server_spec(const char *type, const char *server, char *out);
// "%s|%s" of type and server spec; 1 when the type is non-empty and the key
// could be built.
int dns_candidate_key(const char *type, const char *server, char *out);
// 1 when both server specs can be built for the type and are equal.
int dns_servers_equal(const char *type, const char *server_a, const char *server_b);
