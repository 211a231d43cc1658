// SOCKS5 relay for the helper stand-ins: one thread per connection, plain
// blocking sockets, direct connections out.
#include "socks_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

bool read_exact(int fd, void *buffer, size_t size) {
  auto *p = static_cast<unsigned char *>(buffer);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void *buffer, size_t size) {
  auto *p = static_cast<const unsigned char *>(buffer);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int connect_target(const std::string &host, int port) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

void pump(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[16384];
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n <= 0 || !write_all(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
    }
  }
}

void serve_client(int client) {
  unsigned char head[2];
  unsigned char methods[255];
  if (!read_exact(client, head, 2) || head[0] != 5 || !read_exact(client, methods, head[1])) return void(close(client));
  const unsigned char no_auth[2] = {5, 0};
  unsigned char request[4];
  if (!write_all(client, no_auth, 2) || !read_exact(client, request, 4) || request[0] != 5 || request[1] != 1)
    return void(close(client));
  std::string host;
  if (request[3] == 1) {
    unsigned char a[4];
    if (!read_exact(client, a, 4)) return void(close(client));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, text, sizeof(text));
    host = text;
  } else if (request[3] == 3) {
    unsigned char len;
    char name[256];
    if (!read_exact(client, &len, 1) || !read_exact(client, name, len)) return void(close(client));
    host.assign(name, len);
  } else if (request[3] == 4) {
    unsigned char a[16];
    if (!read_exact(client, a, 16)) return void(close(client));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, text, sizeof(text));
    host = text;
  } else {
    return void(close(client));
  }
  unsigned char port_bytes[2];
  if (!read_exact(client, port_bytes, 2)) return void(close(client));
  int target = connect_target(host, port_bytes[0] << 8 | port_bytes[1]);
  unsigned char reply[10] = {5, static_cast<unsigned char>(target >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
  if (write_all(client, reply, sizeof(reply)) && target >= 0) pump(client, target);
  if (target >= 0) close(target);
  close(client);
}

int open_listener(const relay_listener &l) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(l.port));
  if (inet_pton(AF_INET, l.host.c_str(), &addr.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

std::string env_of(const char *prefix, const char *name) {
  std::string key = std::string("KX_") + prefix + "_" + name;
  const char *value = getenv(key.c_str());
  return value ? value : "";
}

}  // namespace

bool relay_parse_listen(const std::string &text, relay_listener *out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char *end = nullptr;
  long port = strtol(text.c_str() + colon + 1, &end, 10);
  if (!end || *end || port < 1 || port > 65535) return false;
  out->host = text.substr(0, colon);
  out->port = static_cast<int>(port);
  return true;
}

void relay_record_call(int argc, char **argv) {
  const char *path = getenv("KX_HELPER_CALLS");
  if (!path || !*path) return;
  std::string line;
  for (int i = 0; i < argc; ++i) line += (i ? "\t" : "") + std::string(argv[i]);
  FILE *f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

bool relay_read_file(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  *out = buffer.str();
  return true;
}

int relay_refuse(const char *program, const std::string &message) {
  fprintf(stderr, "%s: %s\n", program, message.c_str());
  return 1;
}

int relay_serve(const char *program, const char *env_prefix, const std::vector<relay_listener> &listeners) {
  std::string mode = env_of(env_prefix, "MODE");
  if (mode == "exit") return relay_refuse(program, "exiting at once (stand-in switch)");
  if (mode == "never")
    for (;;) pause();
  if (mode == "late") {
    std::string late = env_of(env_prefix, "LATE_MS");
    usleep(static_cast<useconds_t>((late.empty() ? 1500 : atoi(late.c_str())) * 1000));
  }
  std::vector<pollfd> fds;
  for (const relay_listener &l : listeners) {
    int fd = open_listener(l);
    if (fd < 0) return relay_refuse(program, "cannot listen on " + l.host + ":" + std::to_string(l.port) + ": " + strerror(errno));
    fds.push_back({fd, POLLIN, 0});
  }
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (pollfd &p : fds) {
      if (!(p.revents & POLLIN)) continue;
      int client = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) std::thread(serve_client, client).detach();
    }
  }
}
