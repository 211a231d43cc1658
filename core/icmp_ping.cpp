// ICMP echo probes and the ping check (see icmp_ping.h).
#include "core/icmp_ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "core/logger.h"
#include "platform/unique_fd.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "icmp_ping";
constexpr const char *kCheckModule = "ping_check";
constexpr size_t kEchoSize = 8;
constexpr size_t kIpHeaderMin = 20;
constexpr int kPingCheckProbes = 4;

uint16_t internet_checksum(const uint8_t *data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

double now_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
}

uint16_t read_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

} // namespace

namespace {

// One echo probe's fixed parts: the socket, its kind, the identifier replies carry and the target.
struct echo_probe {
  int fd;
  bool raw;
  uint16_t ident;
  sockaddr_in target;
  const char *host;
  char host_text[INET_ADDRSTRLEN];
};

// The arguments checked and the target address read; false (logged) when they do not hold.
bool ping_target_parse(const char *interface, const char *host, int count, int reply_timeout_s, sockaddr_in *out) {
  if (!host || !*host || count <= 0 || reply_timeout_s <= 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid parameters");
    return false;
  }
  if (!is_valid_ipv4(host)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid IPv4 address: %s", host);
    return false;
  }
  const bool bind_device = interface && *interface;
  if (bind_device && !is_valid_interface_name(interface)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid interface name: %s", interface);
    return false;
  }
  sockaddr_in &target = *out;
  target.sin_family = AF_INET;
  if (inet_pton(AF_INET, host, &target.sin_addr) != 1) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse IP: %s", host);
    return false;
  }
  return true;
}

bool icmp_socket_setup(int fd, const char *interface, int reply_timeout_s) {
  const bool bind_device = interface && *interface;
  if (bind_device &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface, static_cast<socklen_t>(strlen(interface))) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to bind to interface: %s", interface);
    return false;
  }
  timeval tv{reply_timeout_s, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to set receive timeout");
  return true;
}

// On a raw socket the identifier is ours to choose: the low bits of the pid.
// On a datagram socket the kernel replaces it with the socket's own
// identifier (its local "port") in requests and matches replies by it, so
// that identifier is the one a reply must carry.
uint16_t echo_identifier(int fd, bool raw) {
  uint16_t ident = static_cast<uint16_t>(getpid() & 0xffff);
  if (!raw) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t local_len = sizeof local;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) == 0)
      ident = ntohs(local.sin_port);
  }
  return ident;
}

// The ICMP header of a received packet (after the IP header on a raw socket); nothing (logged) when the
// packet is too short to hold an echo reply.
const uint8_t *echo_icmp_header(const uint8_t *packet, ssize_t n, bool raw, const char *host, uint16_t seq) {
  const uint8_t *icmp = packet;
  if (raw) {
    if (static_cast<size_t>(n) < kIpHeaderMin) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: short raw packet len=%zd", host, seq, n);
      return nullptr;
    }
    unsigned int ihl = packet[0] & 0x0f;
    if (ihl <= 4) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: invalid IP header len=%u", host, seq,
                 ihl);
      return nullptr;
    }
    if (static_cast<size_t>(ihl) * 4 + kEchoSize > static_cast<size_t>(n)) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: truncated ICMP payload len=%zd", host,
                 seq, n);
      return nullptr;
    }
    icmp = packet + ihl * 4;
  } else if (n <= 7) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: short dgram packet len=%zd", host, seq, n);
    return nullptr;
  }
  return icmp;
}

// A reply counts when it is an echo reply from the target carrying our identifier and sequence.
bool echo_reply_matches(const echo_probe &p, const uint8_t *icmp, const sockaddr_in &from, uint16_t seq) {
  const char *host = p.host;
  const char *host_text = p.host_text;
  const sockaddr_in &target = p.target;
  const uint16_t ident = p.ident;
  char from_text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
  if (icmp[0] != ICMP_ECHOREPLY) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: type=%u from %s", host, seq, icmp[0],
               from_text);
    return false;
  }
  if (from.sin_addr.s_addr != target.sin_addr.s_addr) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: source=%s expected=%s", host, seq,
               from_text, host_text);
    return false;
  }
  const uint16_t reply_id = read_be16(icmp + 4);
  if (reply_id != ident) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: id=%u expected=%u", host, seq, reply_id,
               ident);
    return false;
  }
  const uint16_t reply_seq = read_be16(icmp + 6);
  if (reply_seq != seq) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: reply_seq=%u", host, seq, reply_seq);
    return false;
  }
  return true;
}

// One echo request and its reply: the round trip in milliseconds, or nothing when no matching reply came.
std::optional<double> echo_once(const echo_probe &p, uint16_t seq) {
  const char *host = p.host;
  const sockaddr_in &target = p.target;
  const uint16_t ident = p.ident;
  uint8_t packet[1500];
  uint8_t request[kEchoSize] = {ICMP_ECHO, 0, 0, 0, static_cast<uint8_t>(ident >> 8),
                                static_cast<uint8_t>(ident & 0xff), static_cast<uint8_t>(seq >> 8),
                                static_cast<uint8_t>(seq & 0xff)};
  uint16_t sum = internet_checksum(request, sizeof request);
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum & 0xff);

  const double sent_at = now_ms();
  if (sendto(p.fd, request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&target), sizeof target) < 0) {
    int err = errno;
    logger_log(LOG_LEVEL_DEBUG, kModule, "sendto failed for %s seq=%u: %s (%d)", host, seq, strerror(err), err);
    return std::nullopt;
  }

  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n;
  do {
    from_len = sizeof from;
    n = recvfrom(p.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
  } while (n < 0 && errno == EINTR);
  const double received_at = now_ms();
  if (n < 0) {
    int err = errno;
    logger_log(LOG_LEVEL_DEBUG, kModule, "recvfrom failed for %s seq=%u: %s (%d)", host, seq, strerror(err), err);
    return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  const uint8_t *icmp = echo_icmp_header(packet, n, p.raw, host, seq);
  if (!icmp || !echo_reply_matches(p, icmp, from, seq)) return std::nullopt;
  return received_at - sent_at;
}

}  // namespace

int icmp_ping(const char *interface, const char *host, int count, int reply_timeout_s, double *min_ms,
              double *avg_ms, double *max_ms, double *loss_pct) {
  sockaddr_in target{};
  if (!ping_target_parse(interface, host, count, reply_timeout_s, &target)) return -1;

  // The unprivileged datagram socket first: it needs no capability when the
  // ping group range admits us; a raw socket otherwise.
  bool raw = false;
  unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!sock) {
    sock.reset(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    raw = true;
  }
  if (!sock) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create ICMP socket");
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "ICMP socket mode for %s: %s", host, raw ? "raw" : "dgram");
  if (!icmp_socket_setup(sock.get(), interface, reply_timeout_s)) return -1;
  echo_probe probe{sock.get(), raw, echo_identifier(sock.get(), raw), target, host, {}};
  inet_ntop(AF_INET, &target.sin_addr, probe.host_text, sizeof probe.host_text);

  int replies = 0;
  double rtt_min = 0, rtt_max = 0, rtt_sum = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::optional<double> measured = echo_once(probe, static_cast<uint16_t>(i));
    if (!measured) continue;
    const double rtt = *measured;
    if (replies == 0 || rtt < rtt_min) rtt_min = rtt;
    if (replies == 0 || rtt > rtt_max) rtt_max = rtt;
    rtt_sum += rtt;
    replies++;
  }
  sock.reset();

  const double avg = replies > 0 ? rtt_sum / replies : 0.0;
  if (min_ms) *min_ms = replies > 0 ? rtt_min : 0.0;
  if (avg_ms) *avg_ms = avg;
  if (max_ms) *max_ms = replies > 0 ? rtt_max : 0.0;
  if (loss_pct) *loss_pct = static_cast<double>(count - replies) * 100.0 / count;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Ping %s: %d/%d received, avg=%.1fms", host, replies, count, avg);
  return replies > 0 ? 1 : 0;
}

bool ping_check(const char *interface, const char *host, int timeout_s) {
  if (!interface || !*interface || !host || !*host || timeout_s <= 0) {
    logger_log(LOG_LEVEL_ERR, kCheckModule, "Invalid parameters");
    return false;
  }
  if (!is_valid_interface_name(interface)) {
    logger_log(LOG_LEVEL_ERR, kCheckModule, "Invalid interface name: %s", interface);
    return false;
  }
  if (!is_valid_ipv4(host)) {
    logger_log(LOG_LEVEL_ERR, kCheckModule, "Invalid host (only IPv4 allowed): %s", host);
    return false;
  }
  if (icmp_ping(interface, host, kPingCheckProbes, timeout_s, nullptr, nullptr, nullptr, nullptr) == 1) {
    logger_log(LOG_LEVEL_DEBUG, kCheckModule, "Host %s is reachable via interface %s", host, interface);
    return true;
  }
  logger_log(LOG_LEVEL_DEBUG, kCheckModule, "Host %s is unreachable via interface %s", host, interface);
  return false;
}
