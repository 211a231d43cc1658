// The minimal DNS client (see dns_client.h).
#include "dns/dns_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/environment.h"
#include "platform/unique_fd.h"

namespace {

uint16_t read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

uint16_t random_id() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id) id = static_cast<uint16_t>(env_monotonic_ns() ^ getpid());
  return id;
}

// Waits for the events until the deadline; false on time-out or error.
bool wait_fd(int fd, short events, int64_t deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = env_poll(&p, 1, deadline);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && (p.revents & events);
  }
}

bool tcp_io(int fd, uint8_t *data, size_t len, bool sending, int64_t deadline) {
  size_t done = 0;
  while (done < len) {
    if (!wait_fd(fd, sending ? POLLOUT : POLLIN, deadline)) return false;
    ssize_t n = sending ? send(fd, data + done, len - done, MSG_NOSIGNAL) : recv(fd, data + done, len - done, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int dns_build_query_packet(const char *name, int qtype, uint16_t id, uint8_t *out, size_t size) {
  if (!name || !name[0] || !out || size < DNS_PACKET_MAX || qtype <= 0 || qtype > 255) return -1;
  memset(out, 0, 12);
  out[0] = static_cast<uint8_t>(id >> 8);
  out[1] = static_cast<uint8_t>(id);
  out[2] = 0x01;  // recursion desired
  out[5] = 1;     // one question
  size_t pos = 12;
  const char *label = name;
  while (*label) {
    const char *dot = strchr(label, '.');
    size_t n = dot ? static_cast<size_t>(dot - label) : strlen(label);
    if (n == 0 || n > 63 || pos + 1 + n > 507) return -1;
    out[pos++] = static_cast<uint8_t>(n);
    memcpy(out + pos, label, n);
    pos += n;
    if (!dot) break;
    label = dot + 1;  // a trailing dot ends the name
  }
  out[pos++] = 0;
  out[pos++] = 0;
  out[pos++] = static_cast<uint8_t>(qtype);
  out[pos++] = 0;
  out[pos++] = 1;  // class IN
  return static_cast<int>(pos);
}

int dns_skip_name(const uint8_t *packet, size_t len, size_t *offset) {
  if (!packet || !offset) return -1;
  size_t pos = *offset;
  while (pos < len) {
    uint8_t c = packet[pos];
    if (c == 0) {
      *offset = pos + 1;
      return 0;
    }
    if (c >= 192) {
      if (pos + 2 > len) return -1;
      *offset = pos + 2;
      return 0;
    }
    if (c >= 64) return -1;
    pos += 1 + c;
  }
  return -1;
}

int dns_response_matches(const uint8_t *reply, size_t reply_len, const uint8_t *query, size_t query_len) {
  if (!reply || !query || reply_len < query_len || query_len < 12) return 0;
  if (read16(reply) != read16(query) || !(reply[2] & 0x80) || read16(reply + 4) != 1) return 0;
  for (size_t i = 12; i < query_len; ++i)
    if (fold(reply[i]) != fold(query[i])) return 0;
  return 1;
}

int dns_parse_response_address(const uint8_t *packet, size_t len, int qtype, char *out, size_t size) {
  if (out && size) out[0] = '\0';
  if (!packet || !out || len < 12 || (qtype != 1 && qtype != 28)) return -1;
  if (!(packet[2] & 0x80) || (packet[3] & 0x0f) != 0) return -1;
  const uint16_t questions = read16(packet + 4), answers = read16(packet + 6);
  if (answers == 0) return -1;
  size_t pos = 12;
  for (uint16_t q = 0; q < questions; ++q) {
    if (dns_skip_name(packet, len, &pos) != 0 || pos + 4 > len) return -1;
    pos += 4;
  }
  for (uint16_t a = 0; a < answers; ++a) {
    if (dns_skip_name(packet, len, &pos) != 0 || pos + 10 > len) return -1;
    const uint16_t type = read16(packet + pos), klass = read16(packet + pos + 2), rdlen = read16(packet + pos + 8);
    pos += 10;
    if (pos + rdlen > len) return -1;
    if (klass == 1 && type == qtype && ((qtype == 1 && rdlen == 4) || (qtype == 28 && rdlen == 16))) {
      if (!inet_ntop(qtype == 1 ? AF_INET : AF_INET6, packet + pos, out, static_cast<socklen_t>(size))) {
        out[0] = '\0';
        return -1;
      }
      return 0;
    }
    pos += rdlen;
  }
  return -1;
}

namespace {

// The checks both transports share: arguments, room for the answer text of
// the query type, and the server's IPv4 address.
bool query_target(const char *name, const char *server, int port, int qtype, char *out, size_t size, int timeout_ms,
                  sockaddr_in *addr) {
  if (out && size) out[0] = '\0';
  if (!name || !server || !out || port < 1 || port > 65535 || timeout_ms <= 0) return false;
  if ((qtype == 1 && size < 16) || (qtype == 28 && size < 46) || (qtype != 1 && qtype != 28)) return false;
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, server, &addr->sin_addr) == 1;
}

}  // namespace

int dns_udp_query(const char *name, const char *server, int port, int qtype, char *out, size_t size,
                  int timeout_ms) {
  sockaddr_in addr{};
  if (!query_target(name, server, port, qtype, out, size, timeout_ms, &addr)) return -1;
  uint8_t query[DNS_PACKET_MAX];
  int qlen = dns_build_query_packet(name, qtype, random_id(), query, sizeof query);
  if (qlen < 0) return -1;
  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return -1;
  // Connected: the kernel drops datagrams from any other address or port.
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
  if (send(fd.get(), query, static_cast<size_t>(qlen), 0) != qlen) return -1;
  const int64_t deadline = env_deadline_ns(timeout_ms);
  uint8_t reply[DNS_PACKET_MAX];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    int rc = env_poll(&p, 1, deadline);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    ssize_t n = recv(fd.get(), reply, sizeof reply, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;  // e.g. ECONNREFUSED: nothing listens there
    }
    if (!dns_response_matches(reply, static_cast<size_t>(n), query, static_cast<size_t>(qlen))) continue;
    return dns_parse_response_address(reply, static_cast<size_t>(n), qtype, out, size);
  }
}

int dns_tcp_query(const char *name, const char *server, int port, int qtype, char *out, size_t size,
                  int timeout_ms) {
  sockaddr_in addr{};
  if (!query_target(name, server, port, qtype, out, size, timeout_ms, &addr)) return -1;
  uint8_t query[2 + DNS_PACKET_MAX];
  int qlen = dns_build_query_packet(name, qtype, random_id(), query + 2, DNS_PACKET_MAX);
  if (qlen < 0) return -1;
  query[0] = static_cast<uint8_t>(qlen >> 8);
  query[1] = static_cast<uint8_t>(qlen & 0xff);
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return -1;
  const int64_t deadline = env_deadline_ns(timeout_ms);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait_fd(fd.get(), POLLOUT, deadline)) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  }
  if (!tcp_io(fd.get(), query, static_cast<size_t>(qlen) + 2, true, deadline)) return -1;
  uint8_t head[2];
  if (!tcp_io(fd.get(), head, 2, false, deadline)) return -1;
  // Up to 64 KiB may come back; only the first 512 bytes are examined.
  const size_t length = (static_cast<size_t>(head[0]) << 8) | head[1];
  std::string reply(length, '\0');
  if (length == 0 || !tcp_io(fd.get(), reinterpret_cast<uint8_t *>(reply.data()), length, false, deadline)) return -1;
  const auto *packet = reinterpret_cast<const uint8_t *>(reply.data());
  if (!dns_response_matches(packet, length, query + 2, static_cast<size_t>(qlen))) return -1;
  return dns_parse_response_address(packet, length, qtype, out, size);
}
