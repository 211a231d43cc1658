// The DNS side of the stand-in's `run` (see dns_inbound.h).
#include "dns_inbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "build_info.h"
#include "sockets.h"

namespace {

constexpr int kUpstreamTimeoutMs = 5000;

// Resolved server names, as the engine keeps them between queries.
std::mutex g_names_mutex;
std::map<std::string, std::string> g_names;

std::string resolver_of(const jvalue *v) {
  if (!v) return {};
  if (v->is_string()) return v->s;
  return v->str("server");
}

bool read_exact(int fd, SSL *ssl, char *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    int r = ssl ? SSL_read(ssl, buf + got, static_cast<int>(n - got))
                : static_cast<int>(recv(fd, buf + got, n - got, 0));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, SSL *ssl, const std::string &data) {
  return ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size())
             : send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::string with_length(const bytes &msg) {
  std::string out(2, '\0');
  out[0] = static_cast<char>(msg.size() >> 8);
  out[1] = static_cast<char>(msg.size() & 0xff);
  return out + msg;
}

std::optional<bytes> read_framed(int fd, SSL *ssl) {
  char len[2];
  if (!read_exact(fd, ssl, len, 2)) return std::nullopt;
  size_t n = static_cast<size_t>(static_cast<unsigned char>(len[0]) << 8 | static_cast<unsigned char>(len[1]));
  bytes msg(n, '\0');
  if (!read_exact(fd, ssl, msg.data(), n)) return std::nullopt;
  return msg;
}

// A TLS session to ip:port verified for `name` (system trust store).
SSL *tls_open(const dns_runtime &rt, int fd, const std::string &name) {
  SSL *ssl = SSL_new(rt.tls);
  if (!ssl) return nullptr;
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set1_host(ssl, name.c_str());
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

std::optional<bytes> exchange(const dns_runtime &rt, const std::string &tag, const bytes &query, int depth);

// The first A record of a reply, as dotted text.
std::optional<std::string> first_a(const bytes &reply) {
  const auto *p = reinterpret_cast<const unsigned char *>(reply.data());
  size_t len = reply.size(), pos = 12;
  if (len < 12 || (p[3] & 0x0f) != 0) return std::nullopt;
  auto skip = [&]() {
    while (pos < len) {
      if (p[pos] == 0) return ++pos, true;
      if (p[pos] >= 192) return pos += 2, pos <= len;
      pos += 1 + p[pos];
    }
    return false;
  };
  unsigned qd = p[4] << 8 | p[5], an = p[6] << 8 | p[7];
  for (unsigned i = 0; i < qd; ++i)
    if (!skip() || (pos += 4) > len) return std::nullopt;
  for (unsigned i = 0; i < an; ++i) {
    if (!skip() || pos + 10 > len) return std::nullopt;
    unsigned type = p[pos] << 8 | p[pos + 1], rdlen = p[pos + 8] << 8 | p[pos + 9];
    pos += 10;
    if (pos + rdlen > len) return std::nullopt;
    if (type == 1 && rdlen == 4) {
      char text[16];
      inet_ntop(AF_INET, p + pos, text, sizeof text);
      return std::string(text);
    }
    pos += rdlen;
  }
  return std::nullopt;
}

// The address to connect to: the literal, or the name resolved through the
// server's domain resolver.
std::optional<std::string> address_of(const dns_runtime &rt, const dns_server &s, int depth) {
  in_addr a{};
  if (inet_pton(AF_INET, s.server.c_str(), &a) == 1) return s.server;
  const std::string resolver = !s.resolver.empty() ? s.resolver : rt.default_resolver;
  if (resolver.empty() || resolver == s.tag || depth > 4) return std::nullopt;
  bytes q = std::string("\x4b\x58\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t start = 0;
  while (start <= s.server.size()) {
    size_t dot = s.server.find('.', start);
    std::string label = s.server.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63) break;
    q += static_cast<char>(label.size()) + label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  {
    std::lock_guard<std::mutex> lock(g_names_mutex);
    auto known = g_names.find(s.server);
    if (known != g_names.end()) return known->second;
  }
  std::optional<bytes> reply = exchange(rt, resolver, q, depth + 1);
  std::optional<std::string> address = reply ? first_a(*reply) : std::nullopt;
  if (address) {
    std::lock_guard<std::mutex> lock(g_names_mutex);
    g_names[s.server] = *address;
  }
  return address;
}

// One upstream stream connection (tcp, tls or https). Like the engine, the
// stand-in keeps finished ones open and sends the next query to the same
// server over one of them, so only a server's first query pays for the
// connection and the TLS handshake.
struct stream_conn {
  int fd = -1;
  SSL *ssl = nullptr;
  void close_now() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
    fd = -1;
    ssl = nullptr;
  }
};

std::mutex g_idle_mutex;
std::multimap<std::string, stream_conn> g_idle;  // "type ip:port name" -> idle connection

// An idle connection to the key the server has not closed (nothing to read
// on it), or none.
std::optional<stream_conn> take_idle(const std::string &key) {
  std::lock_guard<std::mutex> lock(g_idle_mutex);
  for (auto it = g_idle.find(key); it != g_idle.end() && it->first == key; it = g_idle.find(key)) {
    stream_conn c = it->second;
    g_idle.erase(it);
    pollfd p{c.fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return c;
    c.close_now();
  }
  return std::nullopt;
}

void keep_idle(const std::string &key, stream_conn c) {
  std::lock_guard<std::mutex> lock(g_idle_mutex);
  g_idle.emplace(key, c);
}

// A keep-alive POST; the body when the reply is 200 with a length. `reusable`
// tells whether the server keeps the connection open.
std::optional<bytes> https_exchange(int fd, SSL *ssl, const dns_server &s, const bytes &query, bool &reusable) {
  reusable = false;
  std::string request = "POST " + (s.path.empty() ? std::string("/dns-query") : s.path) + " HTTP/1.1\r\nHost: " +
                        s.server + "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\n" +
                        "Content-Length: " + std::to_string(query.size()) + "\r\n\r\n" + query;
  if (!write_all(fd, ssl, request)) return std::nullopt;
  std::string response;
  char buf[4096];
  size_t head_end = std::string::npos;
  while ((head_end = response.find("\r\n\r\n")) == std::string::npos) {
    int r = SSL_read(ssl, buf, sizeof buf);
    if (r <= 0) return std::nullopt;
    response.append(buf, static_cast<size_t>(r));
  }
  if (response.compare(0, 12, "HTTP/1.1 200") != 0) return std::nullopt;
  std::string head = response.substr(0, head_end + 2);
  for (char &c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const size_t cl = head.find("\r\ncontent-length:");
  bytes body = response.substr(head_end + 4);
  if (cl == std::string::npos) {  // the body ends with the connection
    for (int r; (r = SSL_read(ssl, buf, sizeof buf)) > 0;) body.append(buf, static_cast<size_t>(r));
    return body;
  }
  const size_t length = strtoul(head.c_str() + cl + 17, nullptr, 10);
  if (body.size() < length) {
    const size_t have = body.size();
    body.resize(length);
    if (!read_exact(fd, ssl, body.data() + have, length - have)) return std::nullopt;
  }
  body.resize(length);
  reusable = head.find("\r\nconnection: close") == std::string::npos;
  return body;
}

// One query over a stream connection to ip:port, reused when one is idle.
std::optional<bytes> stream_exchange(const dns_runtime &rt, const dns_server &s, const std::string &ip, int port,
                                     const bytes &query) {
  const std::string key = s.type + " " + ip + ":" + std::to_string(port) + " " + s.server;
  stream_conn c;
  if (std::optional<stream_conn> idle = take_idle(key)) {
    c = *idle;
  } else {
    c.fd = connect_to(ip, port, SOCK_STREAM, kUpstreamTimeoutMs);
    if (c.fd < 0) return std::nullopt;
    if (s.type != "tcp" && !(c.ssl = tls_open(rt, c.fd, s.server))) {
      c.close_now();
      return std::nullopt;
    }
  }
  std::optional<bytes> reply;
  bool reusable = true;
  if (s.type == "https")
    reply = https_exchange(c.fd, c.ssl, s, query, reusable);
  else if (write_all(c.fd, c.ssl, with_length(query)))
    reply = read_framed(c.fd, c.ssl);
  if (reply && reusable)
    keep_idle(key, c);
  else
    c.close_now();
  return reply;
}

std::optional<bytes> exchange(const dns_runtime &rt, const std::string &tag, const bytes &query, int depth) {
  auto it = rt.servers.find(tag);
  if (it == rt.servers.end()) return std::nullopt;
  const dns_server &s = it->second;
  if (s.type == "fakeip") {
    log_line("ERROR", "sing-box stand-in: dns/fakeip[" + s.tag + "]: FakeIP answers are not implemented");
    return std::nullopt;
  }
  std::optional<std::string> ip = address_of(rt, s, depth);
  if (!ip) return std::nullopt;
  const int def_port = s.type == "tls" ? 853 : s.type == "https" ? 443 : 53;
  const int port = s.port > 0 ? s.port : def_port;
  std::optional<bytes> reply;
  if (s.type == "udp") {
    int fd = connect_to(*ip, port, SOCK_DGRAM, kUpstreamTimeoutMs);
    if (fd < 0) return std::nullopt;
    char buf[65535];
    if (send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply = bytes(buf, static_cast<size_t>(n));
    }
    close(fd);
  } else {
    reply = stream_exchange(rt, s, *ip, port, query);
  }
  // The answer must belong to the question that was asked.
  if (!reply || reply->size() < 2 || reply->compare(0, 2, query, 0, 2) != 0) return std::nullopt;
  return std::optional<std::string>(std::move(*reply));
}

bytes servfail(const bytes &query) {
  bytes r = query.substr(0, std::min<size_t>(query.size(), 512));
  if (r.size() >= 4) {
    r[2] = static_cast<char>(0x80 | (r[2] & 0x01));
    r[3] = static_cast<char>(0x82);
  }
  return r;
}

}  // namespace

dns_runtime::~dns_runtime() {
  if (tls) SSL_CTX_free(tls);
}

std::string dns_runtime_load(const jvalue &config, dns_runtime &rt) {
  const jvalue *dns = config.get("dns");
  if (const jvalue *servers = dns ? dns->get("servers") : nullptr) {
    for (const jvalue &s : servers->items) {
      dns_server d{s.str("tag"), s.str("type"), s.str("server"), s.str("path"), resolver_of(s.get("domain_resolver")),
                   static_cast<int>(number_of(s.get("server_port"), 0))};
      if (d.type != "udp" && d.type != "tcp" && d.type != "tls" && d.type != "https" && d.type != "fakeip")
        return "sing-box stand-in: run: DNS server type " + d.type + " is not implemented";
      rt.servers[d.tag] = d;
    }
  }
  if (dns) rt.final_server = dns->str("final");
  if (const jvalue *route = config.get("route")) rt.default_resolver = resolver_of(route->get("default_domain_resolver"));
  if (const jvalue *rules = dns ? dns->get("rules") : nullptr) {
    for (const jvalue &r : rules->items) {
      const std::string server = r.str("server");
      const jvalue *in = r.get("inbound");
      if (!in || server.empty()) continue;
      // Only a rule that matches on the inbound alone routes all of its
      // queries; one that also asks for a domain or a source is not modelled.
      bool inbound_only = true;
      for (const auto &[key, value] : r.members)
        if (key != "inbound" && key != "server" && key != "action" && key != "disable_cache") inbound_only = false;
      if (!inbound_only) continue;
      if (in->is_string()) rt.inbound_server.emplace(in->s, server);
      for (const jvalue &t : in->items) rt.inbound_server.emplace(t.s, server);
    }
  }
  rt.tls = SSL_CTX_new(TLS_client_method());
  if (!rt.tls || SSL_CTX_set_default_verify_paths(rt.tls) != 1) return "sing-box stand-in: run: TLS set-up failed";
  SSL_CTX_set_verify(rt.tls, SSL_VERIFY_PEER, nullptr);
  return {};
}

bytes dns_answer(const dns_runtime &rt, const std::string &inbound, const bytes &query) {
  auto it = rt.inbound_server.find(inbound);
  const std::string tag = it != rt.inbound_server.end() ? it->second : rt.final_server;
  std::optional<bytes> reply = exchange(rt, tag, query, 0);
  return reply ? *reply : servfail(query);
}

void dns_serve_stream(const std::shared_ptr<const dns_runtime> &rt, const std::string &inbound, int client) {
  set_timeouts(client, kUpstreamTimeoutMs);
  while (std::optional<bytes> query = read_framed(client, nullptr)) {
    if (!write_all(client, nullptr, with_length(dns_answer(*rt, inbound, *query)))) break;
  }
  close(client);
}
