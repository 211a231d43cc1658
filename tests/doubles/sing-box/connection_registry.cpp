// The stand-in's relayed connections (see connection_registry.h).
#include "connection_registry.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <ctime>
#include <map>
#include <mutex>

#include "sockets.h"

namespace {

struct relay_entry {
  int client = -1, upstream = -1;
  std::string source, destination;  // "a.b.c.d:port"
  std::string network, chains, rule;  // chains: the JSON array's text
  std::string start;                // RFC 3339
  int64_t upload = 0, download = 0;
};

struct registry {
  std::mutex mutex;
  uint64_t next_id = 1;
  std::map<uint64_t, relay_entry> relays;
  int64_t upload_total = 0, download_total = 0;
};

registry &reg() {
  static registry r;
  return r;
}

std::string address_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len)
                : getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return rc == 0 ? endpoint_text(a) : "0.0.0.0:0";
}

void split(const std::string &endpoint, std::string &ip, std::string &port) {
  const size_t colon = endpoint.rfind(':');
  ip = endpoint.substr(0, colon);
  port = colon == std::string::npos ? "0" : endpoint.substr(colon + 1);
}

// The uuid-like id text the API shows.
std::string id_text(uint64_t id) {
  char buf[48];
  snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(id));
  return buf;
}

}  // namespace

uint64_t connection_register(int client, int upstream, const relayed_connection &conn) {
  relay_entry e;
  e.client = client;
  e.upstream = upstream;
  e.source = conn.meta.source_ip.empty() ? address_of(client, true) : conn.meta.source();
  e.destination = conn.meta.destination_ip.empty() ? address_of(upstream, true) : conn.meta.destination();
  e.network = conn.meta.network.empty() ? "tcp" : conn.meta.network;
  e.rule = conn.rule.empty() ? "final" : conn.rule;
  // The API lists the chain from the outbound that dialled outwards.
  e.chains = "[";
  for (auto it = conn.chain.rbegin(); it != conn.chain.rend(); ++it)
    e.chains += (e.chains.size() > 1 ? ",\"" : "\"") + *it + "\"";
  e.chains += "]";
  char when[32];
  time_t now = time(nullptr);
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
  e.start = when;
  registry &r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  const uint64_t id = r.next_id++;
  r.relays.emplace(id, std::move(e));
  return id;
}

void connection_count(uint64_t id, int64_t upload, int64_t download) {
  registry &r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.upload_total += upload;
  r.download_total += download;
  auto it = r.relays.find(id);
  if (it == r.relays.end()) return;
  it->second.upload += upload;
  it->second.download += download;
}

void connection_unregister(uint64_t id) {
  registry &r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.relays.erase(id);
}

void connection_close(uint64_t id) {
  registry &r = reg();
  // Under the lock: a relay leaves the registry before it closes its
  // sockets, so no descriptor here was reused meanwhile.
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto &[key, e] : r.relays) {
    if (id != 0 && key != id) continue;
    shutdown(e.client, SHUT_RDWR);
    shutdown(e.upstream, SHUT_RDWR);
  }
}

std::string connections_json(int64_t memory) {
  registry &r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::string out = "{\"connections\":[";
  bool first = true;
  for (const auto &[id, e] : r.relays) {
    std::string sip, sport, dip, dport;
    split(e.source, sip, sport);
    split(e.destination, dip, dport);
    out += first ? "" : ",";
    first = false;
    out += "{\"chains\":" + e.chains + ",\"download\":" + std::to_string(e.download) + ",\"id\":\"" + id_text(id) +
           "\",\"metadata\":{\"destinationIP\":\"" + dip + "\",\"destinationPort\":\"" + dport +
           "\",\"dnsMode\":\"normal\",\"host\":\"\",\"network\":\"" + e.network + "\",\"processPath\":\"\",\"sourceIP\":\"" + sip +
           "\",\"sourcePort\":\"" + sport + "\",\"type\":\"tproxy\"},\"rule\":\"" + e.rule + "\",\"rulePayload\":\"\",\"start\":\"" +
           e.start + "\",\"upload\":" + std::to_string(e.upload) + "}";
  }
  return out + "],\"downloadTotal\":" + std::to_string(r.download_total) + ",\"memory\":" + std::to_string(memory) +
         ",\"uploadTotal\":" + std::to_string(r.upload_total) + "}";
}

void connection_totals(int64_t *upload, int64_t *download) {
  registry &r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  *upload = r.upload_total;
  *download = r.download_total;
}
