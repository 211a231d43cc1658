// The DNS probe pool: test hosts from settings.health_dns_test_host (up to 8
// names, or the default list when it yields none), all asked at once so one
// slow host costs no more than one query time-out; the first answered host
// in list order gives the result.
#pragma once

#include <string>
#include <vector>

constexpr size_t DNS_PROBE_HOST_MAX = 8;

// Parses a configured host list (none or empty: the defaults). A text that
// yields no host sets used_defaults and gives the defaults; the first default
// host alone gives the whole default list. Returns the number of hosts.
size_t dns_probe_host_list_parse(const char *text, std::vector<std::string> &hosts, bool *used_defaults);
// Reads and parses the setting, logging when a configured value gave no host.
size_t dns_probe_host_pool_load(std::vector<std::string> &hosts);

// One query of a test host (query type 1 A): 0 with the answer in out.
using dns_probe_query_fn = int (*)(const char *host, int qtype, char *out, size_t size, void *user);

// Every host asked at the same time: the first on the calling thread, each
// other on its own thread (on the calling thread, after the first, when one
// cannot be started). 0 with the answer of the first answered host in list order
// (and that host when asked), or -1 with both outputs emptied.
int dns_probe_pool_run(const std::vector<std::string> &hosts, dns_probe_query_fn query, void *user, char *out,
                       size_t size, char *out_host, size_t host_size);

// The query of a listener probe: server IPv4 text, transport ("udp" or
// "tcp") and port, asked with the process-wide DNS query time-out. The
// command line owns that query; the daemon installs it here.
struct dns_listener_query {
  const char *server;
  const char *transport;
  int port;
};
void dns_probe_set_query_hook(dns_probe_query_fn query);
// dns_probe_pool_run over the configured pool with the installed query and
// a dns_listener_query as user data; -1 when no query is installed.
int dns_probe_pool_resolve(void *user, char *out, size_t size, char *out_host, size_t host_size);
// Asks every test host for its A record over UDP at listener:port.
int dns_probe_via_listener(const char *listener, int port, char *out, size_t size, char *out_host,
                           size_t host_size);
