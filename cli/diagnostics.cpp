// Diagnostics of the command line (see diagnostics.h).
#include "cli/diagnostics.h"

#include <cstring>

#include "cli/dns_query_timeout.h"
#include "dns/dns_client.h"
#include "dns/dns_probe_pool.h"

int cli_diagnostics_dns_query(const char *name, const char *server, int port, int qtype, char *out, size_t size) {
  return dns_udp_query(name, server, port, qtype, out, size, dns_query_timeout_ms());
}

int cli_diagnostics_dns_query_tcp(const char *name, const char *server, int port, int qtype, char *out,
                                  size_t size) {
  return dns_tcp_query(name, server, port, qtype, out, size, dns_query_timeout_ms());
}

int cli_diagnostics_dns_query_transport(const char *name, const char *server, int port, const char *transport,
                                        int qtype, char *out, size_t size) {
  if (transport && strcmp(transport, "tcp") == 0)
    return cli_diagnostics_dns_query_tcp(name, server, port, qtype, out, size);
  return cli_diagnostics_dns_query(name, server, port, qtype, out, size);
}

int cli_diagnostics_dns_query_cb(const char *host, int qtype, char *out, size_t size, void *user) {
  const auto *target = static_cast<const dns_listener_query *>(user);
  if (!target) {
    if (out && size) out[0] = '\0';
    return -1;
  }
  return cli_diagnostics_dns_query_transport(host, target->server, target->port, target->transport, qtype, out,
                                             size);
}
