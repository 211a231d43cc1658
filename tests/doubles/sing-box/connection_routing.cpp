// The stand-in's routing of accepted connections (see connection_routing.h).
#include "connection_routing.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "build_info.h"
#include "relay.h"
#include "sockets.h"

namespace {

// The engine's default `udp_timeout`.
constexpr int kDefaultUdpIdleMs = 5 * 60 * 1000;

// A Go duration of whole units ("300s", "5m", "1h") or a bare number of
// seconds; `fallback` when it is neither.
int duration_ms(const jvalue *v, int fallback) {
  if (!v || v->s.empty()) return fallback;
  char *end = nullptr;
  const long n = strtol(v->s.c_str(), &end, 10);
  if (v->k == jvalue::kind::number || !*end) return static_cast<int>(n * 1000);
  const std::string unit = end;
  if (unit == "ms") return static_cast<int>(n);
  if (unit == "s") return static_cast<int>(n * 1000);
  if (unit == "m") return static_cast<int>(n * 60 * 1000);
  if (unit == "h") return static_cast<int>(n * 60 * 60 * 1000);
  return fallback;
}

std::string joined(const std::vector<std::string> &chain) {
  std::string out;
  for (const std::string &tag : chain) out += (out.empty() ? "" : "/") + tag;
  return out;
}

// Flows of the tproxy inbounds: "inbound|source|destination" -> the socket
// their datagrams are handed to.
std::mutex g_flows_mutex;
std::map<std::string, int> g_flows;

// A socket that sends to the client from the address it sent to.
int reply_socket(const connection_meta &meta) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_port = htons(static_cast<uint16_t>(meta.destination_port));
  to.sin_port = htons(static_cast<uint16_t>(meta.source_port));
  inet_pton(AF_INET, meta.destination_ip.c_str(), &from.sin_addr);
  inet_pton(AF_INET, meta.source_ip.c_str(), &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    log_line("ERROR", "sing-box stand-in: udp reply from " + meta.destination() + ": " + strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

void answer_dns_datagram(const std::shared_ptr<const connection_routing> &routing, const connection_meta &meta,
                         const std::string &query) {
  std::thread([routing, meta, query] {
    const bytes answer = dns_answer(*routing->dns, meta.inbound, query);
    const int fd = reply_socket(meta);
    if (fd < 0) return;
    send(fd, answer.data(), answer.size(), 0);
    close(fd);
  }).detach();
}

// Dials the flow's outbound and relays its datagrams until it goes idle;
// closes `from_client` in any case.
void run_flow(const connection_routing &routing, const connection_meta &meta, const connection_meta &target,
              const route_decision &d, const std::string &line, int from_client) {
  datagram_path path =
      routing.outbounds.dial_datagram(d.outbound, target.destination_ip, target.destination_port, routing.clash.get());
  log_line(path.result.fd >= 0 || path.result.blocked ? "INFO" : "ERROR",
           line + " via " + joined(path.result.chain) + (path.result.fd >= 0 ? "" : ": " + path.result.error));
  datagram_sockets sockets{from_client, path.result.fd >= 0 ? reply_socket(meta) : -1, path.result.fd, path.control,
                           path.socks};
  if (sockets.upstream < 0 || sockets.to_client < 0) {
    for (int fd : {sockets.from_client, sockets.to_client, sockets.upstream, sockets.control})
      if (fd >= 0) close(fd);
    return;
  }
  auto it = routing.udp_idle_ms.find(meta.inbound);
  relayed_connection conn{target, path.result.chain, d.rule};
  relay_datagrams(conn, sockets, it == routing.udp_idle_ms.end() ? kDefaultUdpIdleMs : it->second);
}

// Hands the datagram to the flow of `key`; false when there is none.
bool pass_to_flow(const std::string &key, const std::string &payload) {
  std::lock_guard<std::mutex> lock(g_flows_mutex);
  auto it = g_flows.find(key);
  if (it == g_flows.end()) return false;
  send(it->second, payload.data(), payload.size(), MSG_DONTWAIT);
  return true;
}


}  // namespace

void connection_routing_load(const jvalue &config, connection_routing &routing) {
  routing.routes.load(config);
  routing.outbounds.load(config);
  const jvalue *inbounds = config.get("inbounds");
  for (const jvalue &in : inbounds ? inbounds->items : std::vector<jvalue>{})
    routing.udp_idle_ms[in.str("tag")] = duration_ms(in.get("udp_timeout"), kDefaultUdpIdleMs);
}

routed_stream route_stream(const connection_routing &routing, const connection_meta &meta) {
  routed_stream r;
  const route_decision d = routing.routes.select(meta);
  r.rule = d.rule;
  std::string line = "inbound/" + meta.inbound_type + "[" + meta.inbound + "]: " + meta.source() + " -> " +
                     meta.destination() + " " + meta.network + " => " + d.rule;
  if (d.action == route_decision::verdict::reject) {
    log_line("INFO", line + ": rejected");
    r.result = routed_stream::outcome::reset;
    return r;
  }
  if (d.action == route_decision::verdict::hijack_dns) {
    log_line("INFO", line + ": answered as DNS");
    r.result = routed_stream::outcome::hijack_dns;
    return r;
  }
  const std::string host = !d.override_address.empty() ? d.override_address
                           : meta.destination_ip.empty() ? meta.domain
                                                         : meta.destination_ip;
  const int port = d.override_port > 0 ? d.override_port : meta.destination_port;
  dial_result dialled = routing.outbounds.dial_stream(d.outbound, host, port, routing.clash.get());
  r.chain = dialled.chain;
  log_line(dialled.fd >= 0 || dialled.blocked ? "INFO" : "ERROR",
           line + " via " + joined(dialled.chain) + (dialled.fd >= 0 ? "" : ": " + dialled.error));
  r.upstream = dialled.fd;
  r.result = dialled.fd >= 0 ? routed_stream::outcome::relay
             : dialled.refused ? routed_stream::outcome::reset
                               : routed_stream::outcome::failed;
  return r;
}

void finish_stream(const connection_routing &routing, const connection_meta &meta, routed_stream &routed, int client) {
  switch (routed.result) {
    case routed_stream::outcome::relay: {
      relayed_connection conn{meta, routed.chain, routed.rule};
      relay_stream(conn, client, routed.upstream);
      return;
    }
    case routed_stream::outcome::hijack_dns: dns_serve_stream(routing.dns, meta.inbound, client); return;
    case routed_stream::outcome::reset: reset_close(client); return;
    case routed_stream::outcome::failed: close(client); return;
  }
}

void route_datagram(const std::shared_ptr<const connection_routing> &routing, const connection_meta &meta,
                    const std::string &payload) {
  const std::string key = meta.inbound + "|" + meta.source() + "|" + meta.destination();
  if (pass_to_flow(key, payload)) return;
  const route_decision d = routing->routes.select(meta);
  const std::string line = "inbound/" + meta.inbound_type + "[" + meta.inbound + "]: " + meta.source() + " -> " +
                           meta.destination() + " " + meta.network + " => " + d.rule;
  if (d.action == route_decision::verdict::reject) return log_line("INFO", line + ": rejected");
  if (d.action == route_decision::verdict::hijack_dns) return answer_dns_datagram(routing, meta, payload);
  connection_meta target = meta;
  if (!d.override_address.empty()) target.destination_ip = d.override_address;
  if (d.override_port > 0) target.destination_port = d.override_port;
  // The flow takes datagrams from here on; the outbound is dialled on the
  // flow's own thread, so a slow proxy server holds up no other traffic.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  {
    std::lock_guard<std::mutex> lock(g_flows_mutex);
    g_flows[key] = pair[0];
  }
  send(pair[0], payload.data(), payload.size(), MSG_DONTWAIT);
  std::thread([routing, key, meta, target, line, d, hand = pair[0], from_client = pair[1]] {
    run_flow(*routing, meta, target, d, line, from_client);
    std::lock_guard<std::mutex> lock(g_flows_mutex);
    auto flow = g_flows.find(key);
    if (flow != g_flows.end() && flow->second == hand) g_flows.erase(flow);
    close(hand);
  }).detach();
}
