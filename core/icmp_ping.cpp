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

int icmp_ping(const char *interface, const char *host, int count, int reply_timeout_s, double *min_ms,
              double *avg_ms, double *max_ms, double *loss_pct) {
  if (!host || !*host || count <= 0 || reply_timeout_s <= 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid parameters");
    return -1;
  }
  if (!is_valid_ipv4(host)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid IPv4 address: %s", host);
    return -1;
  }
  const bool bind_device = interface && *interface;
  if (bind_device && !is_valid_interface_name(interface)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid interface name: %s", interface);
    return -1;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (inet_pton(AF_INET, host, &target.sin_addr) != 1) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse IP: %s", host);
    return -1;
  }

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

  if (bind_device &&
      setsockopt(sock.get(), SOL_SOCKET, SO_BINDTODEVICE, interface, static_cast<socklen_t>(strlen(interface))) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to bind to interface: %s", interface);
    return -1;
  }
  timeval tv{reply_timeout_s, 0};
  if (setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to set receive timeout");

  // On a raw socket the identifier is ours to choose: the low bits of the pid.
  // On a datagram socket the kernel replaces it with the socket's own
  // identifier (its local "port") in requests and matches replies by it, so
  // that identifier is the one a reply must carry.
  uint16_t ident = static_cast<uint16_t>(getpid() & 0xffff);
  if (!raw) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t local_len = sizeof local;
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
        getsockname(sock.get(), reinterpret_cast<sockaddr *>(&local), &local_len) == 0)
      ident = ntohs(local.sin_port);
  }

  char host_text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &target.sin_addr, host_text, sizeof host_text);

  int replies = 0;
  double rtt_min = 0, rtt_max = 0, rtt_sum = 0;
  uint8_t packet[1500];
  for (int i = 0; i < count; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto seq = static_cast<uint16_t>(i);
    uint8_t request[kEchoSize] = {ICMP_ECHO, 0, 0, 0, static_cast<uint8_t>(ident >> 8),
                                  static_cast<uint8_t>(ident & 0xff), static_cast<uint8_t>(seq >> 8),
                                  static_cast<uint8_t>(seq & 0xff)};
    uint16_t sum = internet_checksum(request, sizeof request);
    request[2] = static_cast<uint8_t>(sum >> 8);
    request[3] = static_cast<uint8_t>(sum & 0xff);

    const double sent_at = now_ms();
    if (sendto(sock.get(), request, sizeof request, 0, reinterpret_cast<sockaddr *>(&target), sizeof target) < 0) {
      int err = errno;
      logger_log(LOG_LEVEL_DEBUG, kModule, "sendto failed for %s seq=%u: %s (%d)", host, seq, strerror(err), err);
      continue;
    }

    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n;
    do {
      from_len = sizeof from;
      n = recvfrom(sock.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    } while (n < 0 && errno == EINTR);
    const double received_at = now_ms();
    if (n < 0) {
      int err = errno;
      logger_log(LOG_LEVEL_DEBUG, kModule, "recvfrom failed for %s seq=%u: %s (%d)", host, seq, strerror(err), err);
      continue;
    }
    if (n == 0) continue;

    const uint8_t *icmp = packet;
    if (raw) {
      if (static_cast<size_t>(n) < kIpHeaderMin) {
        logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: short raw packet len=%zd", host, seq, n);
        continue;
      }
      unsigned int ihl = packet[0] & 0x0f;
      if (ihl <= 4) {
        logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: invalid IP header len=%u", host, seq,
                   ihl);
        continue;
      }
      if (static_cast<size_t>(ihl) * 4 + kEchoSize > static_cast<size_t>(n)) {
        logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: truncated ICMP payload len=%zd", host,
                   seq, n);
        continue;
      }
      icmp = packet + ihl * 4;
    } else if (n <= 7) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: short dgram packet len=%zd", host, seq, n);
      continue;
    }

    char from_text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
    if (icmp[0] != ICMP_ECHOREPLY) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: type=%u from %s", host, seq, icmp[0],
                 from_text);
      continue;
    }
    if (from.sin_addr.s_addr != target.sin_addr.s_addr) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: source=%s expected=%s", host, seq,
                 from_text, host_text);
      continue;
    }
    const uint16_t reply_id = read_be16(icmp + 4);
    if (reply_id != ident) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: id=%u expected=%u", host, seq, reply_id,
                 ident);
      continue;
    }
    const uint16_t reply_seq = read_be16(icmp + 6);
    if (reply_seq != seq) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Rejected ICMP reply for %s seq=%u: reply_seq=%u", host, seq, reply_seq);
      continue;
    }

    const double rtt = received_at - sent_at;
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
