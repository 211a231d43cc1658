// Stand-in for dns-failsafe-proxy: forwards DNS over UDP and TCP from its
// listener to one upstream, with no fallback of its own.
//   dns-failsafe-proxy LISTEN_IP LISTEN_PORT DNS_IP DNS_PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

sockaddr_in address(const char *ip, const char *port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(port)));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    fprintf(stderr, "dns-failsafe-proxy: bad address %s\n", ip);
    exit(2);
  }
  return a;
}

void set_timeout(int fd) {
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool io_all(int fd, char *buf, size_t n, bool reading) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = reading ? read(fd, buf + done, n - done) : write(fd, buf + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

void serve_udp(int fd, const sockaddr_in &upstream) {
  char buf[4096];
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &len);
  if (n <= 0) return;
  int up = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (up < 0) return;
  set_timeout(up);
  if (sendto(up, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&upstream), sizeof upstream) == n) {
    ssize_t m = recv(up, buf, sizeof buf, 0);
    if (m > 0) sendto(fd, buf, static_cast<size_t>(m), 0, reinterpret_cast<sockaddr *>(&peer), len);
  }
  close(up);
}

void serve_tcp(int listener, const sockaddr_in &upstream) {
  int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  set_timeout(client);
  char len_bytes[2];
  char buf[65536];
  while (io_all(client, len_bytes, 2, true)) {
    size_t n = (static_cast<unsigned char>(len_bytes[0]) << 8) | static_cast<unsigned char>(len_bytes[1]);
    if (!io_all(client, buf, n, true)) break;
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) break;
    set_timeout(up);
    bool ok = connect(up, reinterpret_cast<const sockaddr *>(&upstream), sizeof upstream) == 0 &&
              io_all(up, len_bytes, 2, false) && io_all(up, buf, n, false) && io_all(up, len_bytes, 2, true);
    size_t m = ok ? ((static_cast<unsigned char>(len_bytes[0]) << 8) | static_cast<unsigned char>(len_bytes[1])) : 0;
    ok = ok && io_all(up, buf, m, true);
    close(up);
    if (!ok || !io_all(client, len_bytes, 2, false) || !io_all(client, buf, m, false)) break;
  }
  close(client);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: dns-failsafe-proxy LISTEN_IP LISTEN_PORT DNS_IP DNS_PORT\n");
    return 2;
  }
  const sockaddr_in listen_at = address(argv[1], argv[2]);
  const sockaddr_in upstream = address(argv[3], argv[4]);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (udp < 0 || tcp < 0 || bind(udp, reinterpret_cast<const sockaddr *>(&listen_at), sizeof listen_at) != 0 ||
      bind(tcp, reinterpret_cast<const sockaddr *>(&listen_at), sizeof listen_at) != 0 || listen(tcp, 16) != 0) {
    fprintf(stderr, "dns-failsafe-proxy: cannot listen on %s#%s: %s\n", argv[1], argv[2], strerror(errno));
    return 1;
  }
  for (;;) {
    pollfd fds[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) serve_udp(udp, upstream);
    if (fds[1].revents & POLLIN) serve_tcp(tcp, upstream);
  }
}
