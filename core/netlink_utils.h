// Direct rtnetlink access through libmnl: route and policy-rule dumps, adds and
// deletes, link queries, the interfaces of the default routes, and the readers
// of the route and nftables monitor sockets.
#pragma once

#include <cstddef>
#include <cstdint>

struct mnl_socket;
struct nlmsghdr;

constexpr uint32_t NL_POLICY_TABLE = 100;          // the policy routing table
constexpr int NL_FLUSH_MAX_ROUTES = 500;            // deletes per flush call
constexpr int NL_DEFAULT_ROUTE_IFACES_MAX = 16;     // names per default-route query
constexpr size_t NL_IFNAME_SIZE = 16;               // interface name with its NUL

// One element of nl_get_all_interfaces.
struct nl_interface_t {
  char name[NL_IFNAME_SIZE];
  int index;
  unsigned int flags; // the kernel's link flags (IFF_UP, IFF_RUNNING ...)
  int mtu;
  char mac[18];       // "aa:bb:cc:dd:ee:ff" for a 6-byte hardware address, else ""
  int up;             // IFF_UP
};

// The process-wide NETLINK_ROUTE socket, opened and bound on first use (5 s
// receive time-out); nullptr when it cannot be opened. Requests on it go
// through the functions below, which serialise them.
mnl_socket *nl_get_socket();
// For tests that move the process between network namespaces: closes the
// shared socket, so the next request opens one in the namespace the caller is
// in then. The daemon never leaves its namespace and never calls it.
void nl_shared_socket_close();

// Sends `request` on the shared socket (its sequence number is assigned here
// and NLM_F_ACK is added) and waits for the acknowledgement. 0 when the
// kernel acknowledged without error, -1 otherwise with errno set to the
// kernel's error (EEXIST, ENOENT, ESRCH ...).
int nl_send_ack(nlmsghdr *request);

// Route deletes. `destination` NULL (or length 0) deletes the default route of
// the table. A destination that is not an address of the family, a prefix
// length out of range or table 0 is refused (-1, EINVAL) before anything is sent.
int nl_route4_delete(const char *destination, int prefix_len, uint32_t table);
int nl_route6_delete(const char *destination, int prefix_len, uint32_t table);

// 1 when a rule of the family with this fwmark (0 = any non-zero mark) and
// table (0 = any) exists, and with `match_priority` at this priority; 0 when
// the complete dump holds none; -1 when the dump cannot be made or breaks off
// before a match is seen.
int nl_rule_exists(int family, uint32_t fwmark, uint32_t table, uint32_t priority, bool match_priority);
int nl_rule4_exists(uint32_t fwmark, uint32_t table);

// Adds or deletes the rule "fwmark M/M lookup T priority P" of the family
// (AF_INET or AF_INET6). No existence test; 0, or -1 with errno. A zero mark
// or table is refused: a rule with mask 0 would catch all traffic.
int nl_rule_add_fwmark(int family, uint32_t fwmark, uint32_t table, uint32_t priority);
int nl_rule_delete_fwmark(int family, uint32_t fwmark, uint32_t table, uint32_t priority);
// Adds the IPv6 fwmark rule unless it exists already; 0 or -1.
int nl_rule6_add_fwmark(uint32_t fwmark, uint32_t table, uint32_t priority);

// 1 when an IPv4 unicast or local route lies in the table, 0 when none, -1
// when the dump fails before one is seen.
int nl_table_has_routes(uint32_t table);
// The number of IPv6 unicast or local routes in table 100, or -1.
int nl_route6_count_table100();

// Deletes every route of the table (at most 500 per call); the number
// deleted, -1 when the private socket cannot be opened or the table is 0.
int nl_flush_table_routes(uint32_t table);
int nl_route6_flush_table(uint32_t table);

// Dumps the links into `out` (at most `max`, the kernel's order); the count,
// or -1 for a NULL array or a failed or incomplete dump.
int nl_get_all_interfaces(nl_interface_t *out, int max);

// 1 when the link is up, 0 when down, -1 for an invalid or unknown name or
// when no reply comes.
int nl_is_interface_up(const char *name);

// The output interfaces of the default routes (IPv4 and IPv6) of `table`, or
// of every table except 0, 255 and 100 when `table` is 0. At most `max`
// (<= 16) names, "lo" and duplicates skipped. The count, or -1 when the dump
// fails, overflows, is interrupted or holds a malformed message.
int nl_default_route_ifaces(char (*names)[NL_IFNAME_SIZE], int max, uint32_t table);

// Classifies one rtnetlink message of a route monitor: 1 it may change the
// WAN set, 0 it does not, -1 malformed. The message's nlmsg_len bytes must be
// readable.
int nl_event_affects_wan(const nlmsghdr *message);
// Builds one route message with those fields and classifies it.
int nl_event_affects_wan_sample(int type, int family, int dst_len, int route_type, uint32_t table,
                                bool table_as_attribute);
// The IFLA_IFNAME of an RTM_DELLINK message: 1 with the name, 0 for another
// type or no name attribute, -1 for a short message or a bad name.
int nl_dellink_ifname(const nlmsghdr *message, char name[NL_IFNAME_SIZE]);

// Reads what a route monitor socket (non-blocking, rtnetlink groups) holds:
// 0 nothing relevant, 1 a WAN-relevant event, 2 the monitor must
// resynchronise, -1 socket failure. `link_deleted` (may be NULL) is set when
// an RTM_DELLINK with a name was seen.
int nl_route_monitor_drain(int fd, bool *link_deleted);

// Reads what the nftables monitor socket holds: 0 nothing read, 1 messages
// read, 2 resynchronise, -1 socket failure.
int nft_monitor_read_events(int fd);
