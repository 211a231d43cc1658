// What the stand-in's `run` does with a connection an inbound accepted:
// the route picks the action, the outbound dials, and the stream is relayed
// (see relay.h), answered as DNS (`hijack-dns`) or reset. UDP arriving on a
// tproxy inbound is kept as flows (client and original destination), each
// relayed through the outbound its first datagram was routed to, until it
// has been idle for the inbound's `udp_timeout`.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "dns_inbound.h"
#include "outbound_dial.h"
#include "route_match.h"

struct clash_state;

// The routing state of one started configuration.
struct connection_routing {
  route_table routes;
  outbound_table outbounds;
  std::shared_ptr<clash_state> clash;
  std::shared_ptr<const dns_runtime> dns;
  std::map<std::string, int> udp_idle_ms;  // inbound tag -> its udp_timeout
};

// Reads the route, the outbounds and the inbounds' UDP time-outs.
void connection_routing_load(const jvalue &config, connection_routing &routing);

// How a stream was routed; `upstream` is open only for `relay`.
struct routed_stream {
  enum class outcome { relay, reset, hijack_dns, failed };
  outcome result = outcome::failed;
  int upstream = -1;
  std::vector<std::string> chain;
  std::string rule;
};

// Routes and dials one stream connection, logging where it goes.
routed_stream route_stream(const connection_routing &routing, const connection_meta &meta);
// Carries on a stream once the inbound answered its client: relays it,
// answers it as DNS, resets or closes it. Takes `client` over.
void finish_stream(const connection_routing &routing, const connection_meta &meta, routed_stream &routed, int client);

// Hands one datagram from a tproxy inbound to its flow, starting the flow
// (routed, dialled, relayed on a thread of its own) when it is new.
void route_datagram(const std::shared_ptr<const connection_routing> &routing, const connection_meta &meta,
                    const std::string &payload);
