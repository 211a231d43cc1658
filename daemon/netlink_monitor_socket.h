// The socket under each netlink event monitor: non-blocking, close-on-exec,
// a large receive buffer, bound to its multicast groups and read on the loop.
#pragma once

#include <cstdint>

#include "platform/loop.h"

struct netlink_monitor_socket {
  int protocol;           // NETLINK_ROUTE, NETLINK_NETFILTER
  uint32_t groups;        // multicast group bits to bind
  uloop_fd_handler cb;
  const char *name;       // for the receive-buffer line: "route", "nft"
  int rcvbuf_log_level;   // level of that line
};

// Opens the socket into `slot` and registers it: 0, or -1 with errno kept
// and `slot` left empty.
int netlink_monitor_socket_open(uloop_fd *slot, const netlink_monitor_socket &how);
// Joins (`member`) or leaves one multicast group (a group number, not a
// bit) on an open socket: 0, or -1 with errno kept.
int netlink_monitor_socket_membership(int fd, unsigned group, bool member);
// Unregisters and closes what `slot` holds.
void netlink_monitor_socket_close(uloop_fd *slot);
