// DNS server endpoints (see dns_endpoints.h). The endpoint parser belongs to
// DNS management, which this build does not have yet: it refuses every server.
#include "dns/dns_endpoints.h"

#include <cstring>

#include "core/unavailable.h"

bool dns_server_parse_endpoint(const char *type, const char *server, char *host, int *port, char *path, int strict) {
  if (host) host[0] = '\0';
  if (path) path[0] = '\0';
  feature_unavailable("dns_manager", "dns_server_parse_endpoint");
  return false;
}

bool dns_specs_equal(const char *type, const char *spec_a, const char *spec_b) {
  char host_a[DNS_ENDPOINT_HOST_SIZE], path_a[DNS_ENDPOINT_PATH_SIZE];
  char host_b[DNS_ENDPOINT_HOST_SIZE], path_b[DNS_ENDPOINT_PATH_SIZE];
  int port_a = 0, port_b = 0;
  if (!dns_server_parse_endpoint(type, spec_a, host_a, &port_a, path_a, 0)) return false;
  if (!dns_server_parse_endpoint(type, spec_b, host_b, &port_b, path_b, 0)) return false;
  return strcmp(host_a, host_b) == 0 && port_a == port_b && strcmp(path_a, path_b) == 0;
}
