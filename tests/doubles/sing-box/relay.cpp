// The stand-in's stream relay (see relay.h).
#include "relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "connection_registry.h"
#include "sockets.h"

void relay_stream(relayed_connection &conn, int client, int upstream) {
  // A side that ends its sending half is passed on as a half close, so a
  // client that shuts down writing still gets its answer.
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  const uint64_t id = connection_register(client, upstream, conn);
  char buf[16384];
  int open_dirs = 2;
  while (open_dirs > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool failed = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int to = i == 0 ? upstream : client;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) {
        shutdown(to, SHUT_WR);
        fds[i].fd = -1;
        --open_dirs;
      } else if (!send_all(to, std::string(buf, static_cast<size_t>(n)))) {
        failed = true;
      } else {
        (i == 0 ? conn.uploaded : conn.downloaded) += static_cast<uint64_t>(n);
        connection_count(id, i == 0 ? n : 0, i == 0 ? 0 : n);
      }
    }
    if (failed) break;
  }
  connection_unregister(id);
  close(client);
  close(upstream);
}

namespace {

// The SOCKS5 UDP request header for an IPv4 destination.
std::string socks_udp_header(const std::string &ip, int port) {
  std::string out("\x00\x00\x00\x01", 4);
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  out.append(reinterpret_cast<const char *>(&a), 4);
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

// The payload of a datagram from a SOCKS5 relay; empty when malformed.
std::string socks_udp_payload(const char *data, size_t n) {
  if (n < 4 || data[2] != 0) return {};
  size_t header = 4;
  switch (data[3]) {
    case 0x01: header += 4 + 2; break;
    case 0x04: header += 16 + 2; break;
    case 0x03: header += n > 4 ? 1 + static_cast<unsigned char>(data[4]) + 2 : n; break;
    default: return {};
  }
  return header < n ? std::string(data + header, n - header) : std::string();
}

}  // namespace

void relay_datagrams(relayed_connection &conn, const datagram_sockets &s, int idle_ms) {
  const std::string header = s.socks ? socks_udp_header(conn.meta.destination_ip, conn.meta.destination_port) : "";
  pollfd fds[3] = {{s.from_client, POLLIN, 0}, {s.upstream, POLLIN, 0}, {s.control, POLLIN, 0}};
  const nfds_t watched = s.control >= 0 ? 3 : 2;
  char buf[65536];
  for (;;) {
    const int ready = poll(fds, watched, idle_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // idle, or the poll failed
    // The relay server ends the association by closing its control connection.
    if (watched == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) break;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = recv(s.from_client, buf, sizeof buf, 0);
      if (n <= 0) break;
      send(s.upstream, (header + std::string(buf, static_cast<size_t>(n))).data(), header.size() + static_cast<size_t>(n),
           0);
      conn.uploaded += static_cast<uint64_t>(n);
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = recv(s.upstream, buf, sizeof buf, 0);
      if (n < 0) continue;  // an ICMP error of an earlier datagram
      const std::string payload = s.socks ? socks_udp_payload(buf, static_cast<size_t>(n)) : std::string(buf, static_cast<size_t>(n));
      if (payload.empty() && s.socks) continue;
      send(s.to_client, payload.data(), payload.size(), 0);
      conn.downloaded += payload.size();
    }
  }
  for (int fd : {s.from_client, s.to_client, s.upstream, s.control})
    if (fd >= 0) close(fd);
}
