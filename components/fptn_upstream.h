// The upstream connection of an FPTN client instance: beside its local SOCKS
// listener and the connections it opens from its tunnel address, the client
// holds its connection to the FPTN server on a non-blocking socket. The
// diagnostics probe that server instead of the local port; it is found
// through the client's open sockets and the kernel's TCP tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "components/fptn_manager.h"

struct tcp_remote_endpoint {
  std::string address;  // 45 characters at most
  int port = 0;
  bool found = false;
};

// Scans one file in the /proc/net/tcp (or tcp6) format for established
// connections of the given socket inodes with a remote port, other than the
// one on `local_port` and other than those of the instance's tunnel address;
// the first one fills `out`. 1, also for a file that cannot be opened
// (nothing found); 0 for a file without a header line or when a second,
// different remote endpoint shows up.
int proc_net_tcp_scan(const char *path, int family, const std::vector<uint64_t> &inodes,
                      const fptn_instance &layout, int local_port, tcp_remote_endpoint *out);

// 1 with the server address and port of the client instance serving the
// helper port, when exactly one such client runs and exactly one upstream
// connection of it shows; 0 otherwise (outputs untouched).
int fptn_client_upstream(int port, std::string *server, int *server_port);
