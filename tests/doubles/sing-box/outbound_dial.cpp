// The stand-in's outbounds (see outbound_dial.h).
#include "outbound_dial.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "build_info.h"
#include "clash_api.h"
#include "sockets.h"

namespace {

constexpr int kDialTimeoutMs = 5000;
// An urltest member's server that takes longer to accept counts as down.
constexpr int kProbeTimeoutMs = 3000;
// Groups and detours nest at most this deep; deeper is a loop.
constexpr int kMaxDepth = 8;
constexpr size_t kHeadMax = 16384;

constexpr unsigned char kSocksVersion = 0x05;
constexpr unsigned char kNoAuth = 0x00, kUserPass = 0x02;
constexpr unsigned char kConnect = 0x01, kUdpAssociate = 0x03;
constexpr unsigned char kAtypIpv4 = 0x01, kAtypName = 0x03, kAtypIpv6 = 0x04;

std::string base64(const std::string &text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The SOCKS5 address of host:port: IPv4 when it is a literal, else a name.
std::string socks_address(const std::string &host, int port) {
  std::string out;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    out += static_cast<char>(kAtypIpv4);
    out.append(reinterpret_cast<const char *>(&a), 4);
  } else {
    out += static_cast<char>(kAtypName);
    out += static_cast<char>(host.size());
    out += host;
  }
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

// Reads the address part of a SOCKS5 reply; the bound IPv4 address and port.
bool read_socks_bound(int fd, unsigned char atyp, std::string &ip, int &port) {
  unsigned char buf[258];
  size_t len = 0;
  if (atyp == kAtypIpv4) len = 4;
  else if (atyp == kAtypIpv6) len = 16;
  else if (atyp == kAtypName) {
    if (!recv_exact(fd, buf, 1)) return false;
    len = buf[0];
  } else {
    return false;
  }
  unsigned char port_bytes[2];
  if (!recv_exact(fd, buf, len) || !recv_exact(fd, port_bytes, 2)) return false;
  char text[INET_ADDRSTRLEN] = "";
  if (atyp == kAtypIpv4) inet_ntop(AF_INET, buf, text, sizeof text);
  ip = text;
  port = port_bytes[0] << 8 | port_bytes[1];
  return true;
}

// Greeting, authentication and one request; "" or what went wrong. The
// bound address of the reply is given back.
std::string socks5_request(int fd, const std::string &user, const std::string &pass, unsigned char command,
                           const std::string &address, std::string &bound_ip, int &bound_port) {
  const unsigned char method = user.empty() ? kNoAuth : kUserPass;
  unsigned char reply[4];
  if (!send_all(fd, std::string{static_cast<char>(kSocksVersion), 1, static_cast<char>(method)}) ||
      !recv_exact(fd, reply, 2))
    return "no greeting from the server";
  // Like the engine's client, it goes on when a server asks for no
  // authentication although a password was offered.
  if (reply[0] != kSocksVersion || (reply[1] != method && reply[1] != kNoAuth))
    return "the server refused the authentication method";
  if (reply[1] == kUserPass) {
    std::string auth{1, static_cast<char>(user.size())};
    auth += user;
    auth += static_cast<char>(pass.size());
    auth += pass;
    if (!send_all(fd, auth) || !recv_exact(fd, reply, 2)) return "no answer to the authentication";
    if (reply[1] != 0) return "authentication failed";
  }
  std::string request{static_cast<char>(kSocksVersion), static_cast<char>(command), 0};
  if (!send_all(fd, request + address) || !recv_exact(fd, reply, 4)) return "no answer to the request";
  if (reply[1] != 0) return "the server answered " + std::to_string(reply[1]);
  if (!read_socks_bound(fd, reply[3], bound_ip, bound_port)) return "a malformed reply";
  return {};
}

std::string http_connect(int fd, const std::string &user, const std::string &pass, const std::string &host, int port) {
  const std::string target = host + ":" + std::to_string(port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!user.empty()) request += "Proxy-Authorization: Basic " + base64(user + ":" + pass) + "\r\n";
  if (!send_all(fd, request + "\r\n")) return "the request was not sent";
  // Byte by byte: what follows the head belongs to the relayed stream.
  std::string head;
  char c;
  while (head.size() < kHeadMax && head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
  if (head.find("\r\n\r\n") == std::string::npos) return "no answer to CONNECT";
  const size_t sp = head.find(' ');
  const int status = sp == std::string::npos ? 0 : atoi(head.c_str() + sp + 1);
  if (status < 200 || status > 299) return "the server answered " + head.substr(0, head.find("\r\n"));
  return {};
}

bool tcp_reachable(const std::string &host, int port, unsigned mark, const std::string &device) {
  const std::string ip = resolve_ipv4(host);
  const int fd = ip.empty() ? -1 : connect_to(ip, port, SOCK_STREAM, kProbeTimeoutMs, mark, device);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string selected_member(clash_state *clash, const std::string &tag, const std::string &fallback) {
  if (!clash) return fallback;
  std::lock_guard<std::mutex> lock(clash->mutex);
  for (const clash_proxy &p : clash->proxies)
    if (p.tag == tag && !p.now.empty()) return p.now;
  return fallback;
}

std::string describe(const std::string &type, const std::string &tag) { return "outbound/" + type + "[" + tag + "]"; }

}  // namespace

void outbound_table::load(const jvalue &config) {
  const jvalue *route = config.get("route");
  const unsigned default_mark = static_cast<unsigned>(number_of(route ? route->get("default_mark") : nullptr, 0));
  for (const char *list : {"outbounds", "endpoints"}) {
    const jvalue *items = config.get(list);
    for (const jvalue &item : items ? items->items : std::vector<jvalue>{}) {
      outbound o;
      o.type = item.str("type");
      o.tag = item.str("tag");
      o.server = item.str("server");
      o.port = static_cast<int>(number_of(item.get("server_port"), 0));
      o.username = item.str("username");
      o.password = item.str("password");
      o.version = item.str("version");
      o.device = item.str("bind_interface");
      o.detour = item.str("detour");
      o.network = item.str("network");
      const jvalue *uot = item.get("udp_over_tcp");
      o.udp_over_tcp = uot && (uot->b || (uot->is_object() && uot->get("enabled") && uot->get("enabled")->b));
      o.mark = static_cast<unsigned>(number_of(item.get("routing_mark"), default_mark));
      const jvalue *tls = item.get("tls");
      const jvalue *enabled = tls ? tls->get("enabled") : nullptr;
      o.tls = enabled && enabled->b;
      if (const jvalue *members = item.get("outbounds"))
        for (const jvalue &m : members->is_array() ? members->items : std::vector<jvalue>{*members})
          o.members.push_back(m.s);
      o.default_member = item.str("default");
      if (o.default_member.empty() && !o.members.empty()) o.default_member = o.members[0];
      outbounds_[o.tag] = std::move(o);
    }
  }
}

const outbound_table::outbound *outbound_table::first_reachable(const outbound &group, clash_state *clash,
                                                                int depth) const {
  for (const std::string &member : group.members) {
    const outbound *leaf = resolve(member, clash, nullptr, depth + 1);
    if (!leaf) continue;
    if (leaf->type == "direct" ||
        (!leaf->server.empty() && tcp_reachable(leaf->server, leaf->port, leaf->mark, leaf->device)))
      return &outbounds_.at(member);
  }
  log_line("WARN", describe(group.type, group.tag) + ": no member is reachable; using " + group.default_member);
  auto it = outbounds_.find(group.default_member);
  return it == outbounds_.end() ? nullptr : &it->second;
}

// The outbound that dials for `tag`, groups followed; `chain` gets every tag
// on the way.
const outbound_table::outbound *outbound_table::resolve(const std::string &tag, clash_state *clash,
                                                        std::vector<std::string> *chain, int depth) const {
  auto it = outbounds_.find(tag);
  if (it == outbounds_.end() || depth >= kMaxDepth) return nullptr;
  const outbound &o = it->second;
  if (chain) chain->push_back(tag);
  if (o.type == "selector") return resolve(selected_member(clash, tag, o.default_member), clash, chain, depth + 1);
  if (o.type == "urltest") {
    const outbound *member = first_reachable(o, clash, depth);
    return member ? resolve(member->tag, clash, chain, depth + 1) : nullptr;
  }
  return &o;
}

const outbound_table::outbound *outbound_table::leaf_of(const std::string &tag, clash_state *clash,
                                                        dial_result &r) const {
  const outbound *leaf = resolve(tag, clash, &r.chain, 0);
  if (!leaf) {
    r.refused = true;
    r.error = "outbound " + tag + " not found (or its group has no usable member)";
  }
  return leaf;
}

// Whether the stand-in can carry `network` ("tcp" or "udp") through `o`; a
// refusal is marked for a reset and explained in `r.error` (the caller logs it).
bool outbound_table::speaks(const outbound &o, const std::string &network, dial_result &r) const {
  std::string why;
  if (o.type == "block") {
    r.refused = r.blocked = true;
    r.error = describe(o.type, o.tag) + ": blocked";
    return false;
  }
  if (o.type != "direct" && o.type != "socks" && o.type != "http")
    why = "the stand-in does not speak " + o.type;
  else if (o.type == "socks" && !o.version.empty() && o.version != "5")
    why = "SOCKS version " + o.version + " is not implemented";
  else if (o.tls)
    why = "TLS to the proxy server is not implemented";
  else if (!o.network.empty() && o.network != network)
    why = network + " is not allowed (network " + o.network + ")";
  else if (network == "udp" && o.type == "http")
    why = "an HTTP proxy carries no UDP";
  else if (network == "udp" && o.udp_over_tcp)
    why = "UDP over TCP is not implemented";
  if (why.empty()) return true;
  r.refused = true;
  r.error = "sing-box stand-in: " + describe(o.type, o.tag) + ": " + why +
            (network == "udp" ? "; datagrams dropped" : "; connection reset");
  return false;
}

// The TCP connection to the proxy server of `o`, through its detour when
// it has one.
int outbound_table::carrier(const outbound &o, clash_state *clash, dial_result &r, int depth) const {
  if (!o.detour.empty()) {
    dial_result via;
    const outbound *leaf = depth < kMaxDepth ? leaf_of(o.detour, clash, via) : nullptr;
    if (leaf) via = dial_leaf(*leaf, o.server, o.port, clash, depth + 1);
    if (via.fd < 0) r.error = via.error.empty() ? "detour " + o.detour + " failed" : via.error;
    return via.fd;
  }
  const std::string ip = resolve_ipv4(o.server);
  const int fd = ip.empty() ? -1 : connect_to(ip, o.port, SOCK_STREAM, kDialTimeoutMs, o.mark, o.device);
  if (fd < 0) r.error = "dial " + o.server + ":" + std::to_string(o.port) + ": " + strerror(errno);
  return fd;
}

dial_result outbound_table::dial_leaf(const outbound &o, const std::string &host, int port, clash_state *clash,
                                      int depth) const {
  dial_result r;
  if (!speaks(o, "tcp", r)) return r;
  if (o.type == "direct") {
    const std::string ip = resolve_ipv4(host);
    r.fd = ip.empty() ? -1 : connect_to(ip, port, SOCK_STREAM, kDialTimeoutMs, o.mark, o.device);
    if (r.fd < 0) r.error = "dial " + host + ":" + std::to_string(port) + ": " + strerror(errno);
    return r;
  }
  const int fd = carrier(o, clash, r, depth);
  if (fd < 0) return r;
  std::string bound_ip;
  int bound_port = 0;
  std::string err = o.type == "socks" ? socks5_request(fd, o.username, o.password, kConnect, socks_address(host, port),
                                                       bound_ip, bound_port)
                                      : http_connect(fd, o.username, o.password, host, port);
  if (!err.empty()) {
    close(fd);
    r.error = describe(o.type, o.tag) + ": " + host + ":" + std::to_string(port) + ": " + err;
    return r;
  }
  r.fd = fd;
  return r;
}

dial_result outbound_table::dial_stream(const std::string &tag, const std::string &host, int port,
                                        clash_state *clash) const {
  dial_result chain;
  const outbound *leaf = leaf_of(tag, clash, chain);
  if (!leaf) return chain;
  dial_result r = dial_leaf(*leaf, host, port, clash, 0);
  r.chain = std::move(chain.chain);
  return r;
}

datagram_path outbound_table::dial_datagram(const std::string &tag, const std::string &ip, int port,
                                            clash_state *clash) const {
  datagram_path path;
  dial_result &r = path.result;
  const outbound *leaf = leaf_of(tag, clash, r);
  if (!leaf || !speaks(*leaf, "udp", r)) return path;
  std::string to_ip = ip;
  int to_port = port;
  if (leaf->type == "socks") {
    path.control = carrier(*leaf, clash, r, 0);
    if (path.control < 0) return path;
    const std::string err = socks5_request(path.control, leaf->username, leaf->password, kUdpAssociate,
                                           socks_address("0.0.0.0", 0), to_ip, to_port);
    if (!err.empty()) {
      close(path.control);
      path.control = -1;
      r.error = describe(leaf->type, leaf->tag) + ": UDP ASSOCIATE: " + err;
      return path;
    }
    // A server that binds every address relays on the one it was reached at.
    if (to_ip.empty() || to_ip == "0.0.0.0") to_ip = resolve_ipv4(leaf->server);
    path.socks = true;
  }
  r.fd = connect_to(to_ip, to_port, SOCK_DGRAM, kDialTimeoutMs, leaf->mark, leaf->device);
  if (r.fd < 0) {
    r.error = "dial udp " + to_ip + ":" + std::to_string(to_port) + ": " + strerror(errno);
    if (path.control >= 0) close(path.control), path.control = -1;
  }
  return path;
}
