// The stand-in's tproxy and mixed inbounds (see proxy_inbounds.h).
#include "proxy_inbounds.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>


#include "build_info.h"
#include "connection_routing.h"
#include "sockets.h"

namespace {

constexpr size_t kHeadMax = 16384;

// The connection's source, its inbound, and its destination: an address
// literal or a name the client gave.
connection_meta meta_of(int fd, const char *type, const std::string &tag, const std::string &host, int port) {
  connection_meta m;
  m.inbound_type = type;
  m.inbound = tag;
  m.network = "tcp";
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len);
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  m.source_ip = ip;
  m.source_port = ntohs(a.sin_port);
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1)
    m.destination_ip = host;
  else
    m.domain = host;
  m.destination_port = port;
  return m;
}

bool user_matches(const std::vector<proxy_user> &users, const std::string &name, const std::string &password) {
  for (const proxy_user &u : users)
    if (u.username == name && u.password == password) return true;
  return false;
}

void serve_socks5(int client, const std::string &tag, const std::vector<proxy_user> &users,
                  const connection_routing &routing) {
  unsigned char head[2], methods[255];
  if (!recv_exact(client, head, 2) || !recv_exact(client, methods, head[1])) return void(close(client));
  const unsigned char wanted = users.empty() ? 0x00 : 0x02;
  bool offered = false;
  for (unsigned i = 0; i < head[1]; ++i) offered = offered || methods[i] == wanted;
  if (!offered) {
    send_all(client, std::string("\x05\xff", 2));
    return void(close(client));
  }
  send_all(client, std::string("\x05") + static_cast<char>(wanted));
  if (wanted == 0x02) {
    unsigned char ver_len[2], len = 0;
    char name[256] = "", pass[256] = "";
    bool ok = recv_exact(client, ver_len, 2) && recv_exact(client, reinterpret_cast<unsigned char *>(name), ver_len[1]) &&
              recv_exact(client, &len, 1) && recv_exact(client, reinterpret_cast<unsigned char *>(pass), len);
    ok = ok && user_matches(users, std::string(name, ver_len[1]), std::string(pass, len));
    send_all(client, std::string("\x01") + (ok ? '\x00' : '\x01'));
    if (!ok) return void(close(client));
  }
  unsigned char req[4];
  if (!recv_exact(client, req, 4)) return void(close(client));
  std::string host;
  if (req[3] == 0x01) {
    unsigned char ip[4];
    if (!recv_exact(client, ip, 4)) return void(close(client));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ip, text, sizeof text);
    host = text;
  } else if (req[3] == 0x03) {
    unsigned char len = 0;
    char name[256];
    if (!recv_exact(client, &len, 1) || !recv_exact(client, reinterpret_cast<unsigned char *>(name), len))
      return void(close(client));
    host.assign(name, len);
  }
  unsigned char port_bytes[2];
  if (host.empty() || req[1] != 0x01 || !recv_exact(client, port_bytes, 2)) {
    // IPv6 targets and the BIND / UDP ASSOCIATE commands.
    log_line("ERROR", "sing-box stand-in: inbound/mixed[" + tag + "]: SOCKS5 command or address type is not implemented");
    send_all(client, std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return void(close(client));
  }
  const int port = port_bytes[0] << 8 | port_bytes[1];
  const connection_meta meta = meta_of(client, "mixed", tag, host, port);
  routed_stream routed = route_stream(routing, meta);
  const bool opened = routed.result == routed_stream::outcome::relay || routed.result == routed_stream::outcome::hijack_dns;
  // 0x05: connection refused, 0x02: not allowed by the rules.
  const char status = opened ? '\x00' : routed.result == routed_stream::outcome::reset ? '\x02' : '\x05';
  send_all(client, std::string("\x05", 1) + status + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  if (!opened) routed.result = routed_stream::outcome::failed;
  finish_stream(routing, meta, routed, client);
}

std::string basic_credentials(const std::string &head) {
  const std::string key = "\r\nproxy-authorization: basic ";
  std::string lower = head;
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  std::string encoded = head.substr(at, head.find("\r\n", at) - at);
  std::string decoded(encoded.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(decoded.data()),
                          reinterpret_cast<const unsigned char *>(encoded.data()), static_cast<int>(encoded.size()));
  if (n < 0) return {};
  decoded.resize(static_cast<size_t>(n));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back(), decoded.pop_back();
  return decoded;
}

// A plain HTTP request in absolute form ("GET http://host:port/path"): sent
// on in origin form to its host, the answer relayed back. Only "http://".
void serve_http_forward(int client, const std::string &tag, const std::string &head, size_t sp1, size_t sp2,
                        const connection_routing &routing) {
  const std::string uri = head.substr(sp1 + 1, sp2 - sp1 - 1);
  if (uri.compare(0, 7, "http://") != 0) {
    log_line("ERROR", "sing-box stand-in: inbound/mixed[" + tag + "]: unsupported proxy request " + uri);
    send_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    return void(close(client));
  }
  const size_t slash = uri.find('/', 7);
  const std::string authority = uri.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
  const std::string path = slash == std::string::npos ? "/" : uri.substr(slash);
  const size_t colon = authority.rfind(':');
  const std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
  const int port = colon == std::string::npos ? 80 : atoi(authority.c_str() + colon + 1);
  const connection_meta meta = meta_of(client, "mixed", tag, host, port);
  routed_stream routed = port > 0 ? route_stream(routing, meta) : routed_stream{};
  if (routed.result != routed_stream::outcome::relay) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
    routed.result = routed_stream::outcome::failed;
  } else {
    send_all(routed.upstream, head.substr(0, sp1 + 1) + path + head.substr(sp2));
  }
  finish_stream(routing, meta, routed, client);
}

void serve_http_connect(int client, const std::string &tag, const std::vector<proxy_user> &users,
                        const connection_routing &routing) {
  std::string head;
  char c;
  while (head.size() < kHeadMax && head.find("\r\n\r\n") == std::string::npos && recv(client, &c, 1, 0) == 1) head += c;
  const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  if (head.find("\r\n\r\n") == std::string::npos || sp2 == std::string::npos) return void(close(client));
  if (!users.empty()) {
    const std::string cred = basic_credentials(head);
    const size_t colon = cred.find(':');
    if (colon == std::string::npos || !user_matches(users, cred.substr(0, colon), cred.substr(colon + 1))) {
      send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"sing-box\"\r\n"
                       "Connection: close\r\n\r\n");
      return void(close(client));
    }
  }
  if (head.compare(0, sp1, "CONNECT") != 0) return serve_http_forward(client, tag, head, sp1, sp2, routing);
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t colon = target.rfind(':');
  const int port = colon == std::string::npos ? 0 : atoi(target.c_str() + colon + 1);
  const connection_meta meta = meta_of(client, "mixed", tag, target.substr(0, colon), port);
  routed_stream routed = port > 0 ? route_stream(routing, meta) : routed_stream{};
  if (routed.result != routed_stream::outcome::relay) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
    routed.result = routed_stream::outcome::failed;
  } else {
    send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  }
  finish_stream(routing, meta, routed, client);
}

}  // namespace

void serve_tproxy_connection(int client, const std::string &tag, std::shared_ptr<const connection_routing> routing) {
  // With IP_TRANSPARENT the accepted socket's local address is where the
  // client meant to go.
  sockaddr_in dst{};
  socklen_t len = sizeof dst;
  getsockname(client, reinterpret_cast<sockaddr *>(&dst), &len);
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &dst.sin_addr, ip, sizeof ip);
  const connection_meta meta = meta_of(client, "tproxy", tag, ip, ntohs(dst.sin_port));
  routed_stream routed = route_stream(*routing, meta);
  finish_stream(*routing, meta, routed, client);
}

void serve_mixed_connection(int client, const std::string &tag, const std::vector<proxy_user> &users,
                            std::shared_ptr<const connection_routing> routing) {
  unsigned char first = 0;
  if (recv(client, &first, 1, MSG_PEEK) != 1) return void(close(client));
  if (first == 0x05)
    serve_socks5(client, tag, users, *routing);
  else
    serve_http_connect(client, tag, users, *routing);
}

void serve_tproxy_datagram(int listener, const std::string &tag, const std::shared_ptr<const connection_routing> &routing) {
  char buf[65536], control[CMSG_SPACE(sizeof(sockaddr_in))];
  sockaddr_in from{};
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(listener, &msg, MSG_DONTWAIT);
  if (n < 0) return;
  const sockaddr_in *original = nullptr;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR)
      original = reinterpret_cast<const sockaddr_in *>(CMSG_DATA(c));
  if (!original) return log_line("ERROR", "sing-box stand-in: inbound/tproxy[" + tag + "]: datagram without its original destination");
  char src[INET_ADDRSTRLEN] = "", dst[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
  inet_ntop(AF_INET, &original->sin_addr, dst, sizeof dst);
  connection_meta meta;
  meta.inbound_type = "tproxy";
  meta.inbound = tag;
  meta.network = "udp";
  meta.source_ip = src;
  meta.source_port = ntohs(from.sin_port);
  meta.destination_ip = dst;
  meta.destination_port = ntohs(original->sin_port);
  route_datagram(routing, meta, std::string(buf, static_cast<size_t>(n)));
}
