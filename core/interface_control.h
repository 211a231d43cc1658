// Network interfaces through the platform's own tools (ifup, ifdown, service,
// ip link), interface addresses from the kernel, host-name resolution,
// host:port texts, and whether local TCP listeners are up.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Interface control: 0 on success, -1 on failure. ifup and ifdown run
// without a shell, and only for names that pass is_valid_interface_name; a
// service name must pass is_safe_name.
int network_ifup(const char *interface);
int network_ifdown(const char *interface);
int network_restart(const char *interface); // ifdown, a 5 s pause, ifup
int network_service_restart(const char *service);
// 1 up, 0 missing or not up, -1 invalid name or the command cannot run.
int network_is_interface_up(const char *interface);
// 0 once up, -2 after `timeout_s` seconds of tests, -1 on a failed test.
int network_wait_for_interface(const char *interface, int timeout_s);

// One address of network_list_interface_addresses.
struct iface_addr_t {
  int family;        // AF_INET or AF_INET6
  char address[64];  // link-local IPv6 as "<address>%<interface>"
};

// "aa:bb:cc:dd:ee:ff" of the interface (at most 15 characters).
bool interface_get_mac(const char *interface, char *out, size_t size);
// The first IPv4 address of the interface with exactly that name; 0 or -1.
int interface_get_ipv4(const char *interface, char out[16]);
// One IPv4 address of network_list_ipv4_addresses.
struct iface_ipv4_t {
  std::string name;
  char address[16];
  char netmask[16];  // empty when the kernel gave none
};
// Every IPv4 address of every interface, in the kernel's order, from one
// read of its address list (a build that looks up many interfaces reads
// it once): 0 (out filled, possibly empty), or -1 (out empty).
int network_list_ipv4_addresses(std::vector<iface_ipv4_t> *out);
// Every address of the interface and its ":" aliases, without the unspecified
// and multicast addresses, each once. 0 (out filled, possibly empty), or -1
// (out empty) for an empty name or a failed query.
int network_list_interface_addresses(const char *interface, std::vector<iface_addr_t> *out);

// "host:port" or "[v6]:port" into host (fits `size`) and port; `port` is 443
// until a valid port is found. A text without a port is refused.
bool parse_host_port(const char *text, char *host, size_t size, int *port);

// The first IPv4 address of `host`: through the system resolver, or with
// `dns_server` (an IPv4 address) through one private A query to it on port
// 53, which leaves the process's resolver settings alone. 0 or -1.
int resolve_ipv4(const char *host, const char *dns_server, char out[16]);

// Scans /proc/net/tcp once: `flags[i]` tells whether ports[i] has a LISTEN
// socket bound to `address` or 0.0.0.0 (any address when `address` is NULL);
// `all` is true when every port is in 1..65535 and listening. 0, or -1.
int tcp_ports_listening(const char *address, const int *ports, size_t count, bool *flags, bool *all);
bool tcp_port_listening(const char *address, int port);
// 0 when a process of that name runs and every port listens, else -1.
int process_ports_ready(const char *process, const char *address, const int *ports, size_t count, bool *flags);
// Repeats process_ports_ready (at most 50 ms apart) until it succeeds (0) or
// `timeout_ms` have passed (-1).
int wait_process_ports_ready(const char *process, const char *address, const int *ports, size_t count,
                             int timeout_ms, bool *flags);
// One port; a port <= 0 waits for the process only; timeout_ms <= 0 gives -1.
int wait_process_port_ready(const char *process, const char *address, int port, int timeout_ms);
