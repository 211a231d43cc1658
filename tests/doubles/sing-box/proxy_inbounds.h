// The stand-in's proxying inbounds. `tproxy`: a transparent listener whose
// accepted TCP connections are relayed to their original destination (the
// accepted socket's local address) with the direct routing mark; UDP is not
// relayed (refused loudly). `mixed`: SOCKS5 (no auth or user/pass) and HTTP
// CONNECT or plain "http://" requests, relayed directly. Each accepted connection
// runs on its own thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct proxy_user {
  std::string username, password;
};

void serve_tproxy_connection(int client, const std::string &tag, unsigned direct_mark);
void serve_mixed_connection(int client, const std::string &tag, const std::vector<proxy_user> &users,
                            unsigned direct_mark);
// Logs (once per inbound) that a UDP datagram reached a tproxy inbound the
// stand-in cannot relay.
void refuse_tproxy_udp(const std::string &tag);
