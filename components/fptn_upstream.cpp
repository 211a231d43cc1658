#include "components/fptn_upstream.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/process_identity.h"
#include "core/validators.h"
#include "platform/unique_dir.h"
#include "platform/unique_file.h"

namespace {

constexpr const char *kClientProgram = "fptn-client-cli";
constexpr int kTcpEstablished = 1;
constexpr size_t kLineMax = 512;
constexpr size_t kLinkMax = 63;
constexpr size_t kRemoteTextMax = 45;

bool tun_address_is(const fptn_instance &layout, int family, const std::array<uint8_t, 16> &address) {
  std::array<uint8_t, 16> tun{};
  const std::string &text = family == AF_INET ? layout.tun_ipv4 : layout.tun_ipv6;
  if (inet_pton(family, text.c_str(), tun.data()) != 1) return false;
  return memcmp(tun.data(), address.data(), family == AF_INET ? 4 : 16) == 0;
}

// One connection line of the table: local and remote address and port,
// state and inode; false for a line that does not parse.
struct tcp_line {
  std::array<uint8_t, 16> local{}, remote{};
  unsigned local_port = 0, remote_port = 0, state = 0;
  unsigned long long inode = 0;
};

bool parse_tcp_line(const char *line, int family, tcp_line *out) {
  char local[33], remote[33];
  if (sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*s %*s %*s %*u %*u %llu", local, &out->local_port,
             remote, &out->remote_port, &out->state, &out->inode) != 6)
    return false;
  return parse_proc_net_addr(local, family, out->local) && parse_proc_net_addr(remote, family, out->remote);
}

// The upstream is an established connection of the client's own sockets:
// not the SOCKS side (the local port) and not what it opens from its tunnel.
bool is_upstream_candidate(const tcp_line &c, int family, const std::vector<uint64_t> &inodes,
                           const fptn_instance &layout, int local_port) {
  if (c.state != kTcpEstablished || c.remote_port == 0) return false;
  if (std::find(inodes.begin(), inodes.end(), c.inode) == inodes.end()) return false;
  if (static_cast<int>(c.local_port) == local_port) return false;
  return !tun_address_is(layout, family, c.local) && !tun_address_is(layout, family, c.remote);
}

// The client's non-blocking socket inodes, each once.
std::vector<uint64_t> client_socket_inodes(pid_t pid) {
  std::vector<uint64_t> inodes;
  const std::string base = "/proc/" + std::to_string(pid);
  unique_dir dir(opendir((base + "/fd").c_str()));
  if (!dir) return inodes;
  while (dirent *entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    char link[kLinkMax + 1];
    const ssize_t n = readlink((base + "/fd/" + entry->d_name).c_str(), link, kLinkMax);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long long inode = 0;
    if (sscanf(link, "socket:[%llu]", &inode) != 1) continue;
    unique_file info(fopen((base + "/fdinfo/" + entry->d_name).c_str(), "re"));
    if (!info) continue;
    unsigned flags = 0;
    char line[kLineMax];
    bool nonblocking = false;
    while (fgets(line, sizeof line, info.get()))
      if (sscanf(line, "flags:\t%o", &flags) == 1) nonblocking = (flags & O_NONBLOCK) != 0;
    if (nonblocking && std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) inodes.push_back(inode);
  }
  return inodes;
}

// The one client process of the instance, or 0.
pid_t instance_client_pid(const fptn_instance &layout) {
  std::vector<pid_t> pids;
  if (process_find_pids(kClientProgram, layout.config_path.c_str(), nullptr, &pids) != 0 || pids.size() != 1 ||
      pids[0] <= 0)
    return 0;
  return pids[0];
}

}  // namespace

int proc_net_tcp_scan(const char *path, int family, const std::vector<uint64_t> &inodes,
                      const fptn_instance &layout, int local_port, tcp_remote_endpoint *out) {
  unique_file file(path ? fopen(path, "re") : nullptr);
  if (!file) return 1;
  char line[kLineMax];
  if (!fgets(line, sizeof line, file.get())) return 0;  // the header line
  while (fgets(line, sizeof line, file.get())) {
    tcp_line c;
    if (!parse_tcp_line(line, family, &c) || !is_upstream_candidate(c, family, inodes, layout, local_port)) continue;
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, c.remote.data(), text, sizeof text)) continue;
    const std::string address = std::string(text).substr(0, kRemoteTextMax);
    if (!out->found) {
      out->address = address;
      out->port = static_cast<int>(c.remote_port);
      out->found = true;
    } else if (out->address != address || out->port != static_cast<int>(c.remote_port)) {
      return 0;
    }
  }
  return 1;
}

int fptn_client_upstream(int port, std::string *server, int *server_port) {
  fptn_instance layout;
  if (!server || !server_port || !fptn_instance_layout(port, &layout)) return 0;
  const pid_t pid = instance_client_pid(layout);
  if (pid <= 0) return 0;
  const std::vector<uint64_t> inodes = client_socket_inodes(pid);
  if (inodes.empty()) return 0;
  tcp_remote_endpoint v4, v6;
  if (!proc_net_tcp_scan("/proc/net/tcp", AF_INET, inodes, layout, port, &v4) ||
      !proc_net_tcp_scan("/proc/net/tcp6", AF_INET6, inodes, layout, port, &v6))
    return 0;
  const tcp_remote_endpoint &found = v4.found ? v4 : v6;
  if (!found.found) return 0;
  *server = found.address;
  *server_port = found.port;
  return 1;
}
