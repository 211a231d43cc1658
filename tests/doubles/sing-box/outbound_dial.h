// The outbounds of the stand-in's `run`: how a routed connection reaches
// its destination.
//
// `direct` connects itself with its `routing_mark` (else `route.default_mark`)
// and `bind_interface`; `socks` (version 5) speaks SOCKS5 CONNECT to its
// server, with username/password when given, and UDP ASSOCIATE for
// datagrams (UDP over TCP is refused); an outbound limited by `network`
// refuses the other kind; `http` (without TLS) speaks HTTP CONNECT, with basic auth when
// given; a `detour` carries the connection to the proxy server through
// another outbound. `selector` uses its selected member (the Clash API's
// choice), `urltest` its first member whose server accepts a TCP connect.
// `block` refuses. Every other kind (vless, vmess, trojan, ...) is refused
// loudly: never dialled directly.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "json_value.h"

struct clash_state;

struct dial_result {
  int fd = -1;
  bool refused = false;            // the client is to be reset (block, a kind not spoken)
  bool blocked = false;            // refused by a block outbound, as configured
  std::vector<std::string> chain;  // outer group first, the outbound that dialled last
  std::string error;               // why there is no connection
};

// A UDP path: datagrams sent on `fd` reach the destination; with `socks`
// set they are wrapped in the SOCKS5 UDP header and `control` is the TCP
// association that must stay open.
struct datagram_path {
  dial_result result;
  int control = -1;
  bool socks = false;
};

class outbound_table {
 public:
  void load(const jvalue &config);
  // A TCP connection to host:port (an IPv4 literal or a name) through `tag`.
  dial_result dial_stream(const std::string &tag, const std::string &host, int port, clash_state *clash) const;
  // A UDP path to ip:port through `tag`.
  datagram_path dial_datagram(const std::string &tag, const std::string &ip, int port, clash_state *clash) const;

 private:
  struct outbound {
    std::string type, tag, server, username, password, version, device, detour;
    std::string network;  // "tcp" or "udp" only; "" for both
    int port = 0;
    unsigned mark = 0;
    bool tls = false, udp_over_tcp = false;
    std::vector<std::string> members;
    std::string default_member;
  };

  const outbound *leaf_of(const std::string &tag, clash_state *clash, dial_result &r) const;
  const outbound *first_reachable(const outbound &group, clash_state *clash, int depth) const;
  const outbound *resolve(const std::string &tag, clash_state *clash, std::vector<std::string> *chain, int depth) const;
  bool speaks(const outbound &o, const std::string &network, dial_result &r) const;
  int carrier(const outbound &o, clash_state *clash, dial_result &r, int depth) const;
  dial_result dial_leaf(const outbound &o, const std::string &host, int port, clash_state *clash, int depth) const;

  std::map<std::string, outbound> outbounds_;
};
