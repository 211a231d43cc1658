// The one place where the stand-in's `run` carries a connection's bytes:
// a TCP stream between the accepted client and the upstream an outbound
// opened, or a UDP flow of a tproxy inbound. A relayed connection starts
// when `relay_stream` / `relay_datagrams` is entered and ends when it
// returns; every byte in either direction is counted on its way
// (`uploaded`: from the client, `downloaded`: to it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "route_match.h"

struct relayed_connection {
  connection_meta meta;
  std::vector<std::string> chain;  // outer group first, the outbound that dialled last
  std::string rule;                // "rule[3] => route(tag)" or "final"
  uint64_t uploaded = 0, downloaded = 0;
};

// Copies both directions until both sides ended their sending (passed on
// as half closes) or one fails, then closes both sockets.
void relay_stream(relayed_connection &conn, int client, int upstream);

// One UDP flow (a client and the destination it sent to). Datagrams from
// the client arrive on `from_client` (one per read), go out on `upstream`
// (wrapped in the SOCKS5 UDP header when `socks`); what comes back is sent
// to the client on `to_client`. The flow ends after `idle_ms` without a
// datagram either way; then every socket of it is closed.
struct datagram_sockets {
  int from_client = -1, to_client = -1, upstream = -1;
  int control = -1;  // the SOCKS5 association, kept open while the flow lives
  bool socks = false;
};
void relay_datagrams(relayed_connection &conn, const datagram_sockets &sockets, int idle_ms);
