// The stand-in's proxying inbounds. `tproxy`: a transparent listener; an
// accepted TCP connection's original destination is the accepted socket's
// local address, a UDP datagram's comes with it (IP_RECVORIGDSTADDR).
// `mixed`: SOCKS5 (no auth or user/pass; CONNECT only) and HTTP CONNECT or
// plain "http://" requests. Both hand what they accepted to the route (see
// connection_routing.h). Each accepted connection runs on its own thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct connection_routing;

struct proxy_user {
  std::string username, password;
};

void serve_tproxy_connection(int client, const std::string &tag, std::shared_ptr<const connection_routing> routing);
void serve_mixed_connection(int client, const std::string &tag, const std::vector<proxy_user> &users,
                            std::shared_ptr<const connection_routing> routing);
// Reads one datagram from a tproxy inbound's UDP socket and routes it.
void serve_tproxy_datagram(int listener, const std::string &tag, const std::shared_ptr<const connection_routing> &routing);
