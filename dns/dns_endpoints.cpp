// DNS server endpoints (see dns_endpoints.h). The endpoint parser belongs to
// DNS management, which this build does not have yet: it refuses every server.
#include "dns/dns_endpoints.h"

#include <cstdio>

#include "core/dns_servers.h"
#include "core/uci_access.h"
#include "core/unavailable.h"

bool dns_server_parse_endpoint(const char *type, const char *server, char *host, int *port, char *path, int strict) {
  if (host) host[0] = '\0';
  if (path) path[0] = '\0';
  feature_unavailable("dns_manager", "dns_server_parse_endpoint");
  return false;
}

void dns_bootstrap_type_configured(char *out) {
  if (!out) return;
  char value[DNS_TYPE_SIZE] = {};
  if (kx_uci_get("kestrelix", "engine", "bootstrap_dns_type", value, sizeof value) == 0 && dns_type_is_valid(value))
    snprintf(out, DNS_TYPE_SIZE, "%s", value);
  else
    snprintf(out, DNS_TYPE_SIZE, "%s", "udp");
}
