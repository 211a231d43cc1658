// Interface control, addresses, host resolution and local listeners (see
// interface_control.h).
#include "core/interface_control.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/bash_executor.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_lines.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/string_utils.h"
#include "platform/unique_fd.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "network_manager";
constexpr int kIfupTimeoutSeconds = 30;
constexpr int kLinkShowTimeoutSeconds = 5;
constexpr size_t kLinkShowOutputSize = 512;
constexpr int kRestartPauseMs = 5000;
constexpr size_t kServiceNameMax = 64;
constexpr const char *kProcNetTcp = "/proc/net/tcp";
constexpr int kPortPollMaxMs = 50;
constexpr int kDnsQueryTimeoutMs = 5000;
constexpr int kDnsQueryAttempts = 2;
constexpr size_t kDnsPacketMax = 512;

// Runs ifup or ifdown on the interface directly, without a shell: the name
// comes from the configuration and must look like an interface name first.
int run_if_command(const char *verb, const char *interface, const char *action_text) {
  if (!interface) {
    logger_log(LOG_LEVEL_ERR, kModule, "network_%s: NULL interface", verb);
    return -1;
  }
  if (!is_valid_interface_name(interface)) {
    logger_log(LOG_LEVEL_ERR, kModule, "network_%s: Invalid interface name", verb);
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "%s interface: %s", action_text, interface);
  return command_run_argv_timeout({verb, interface}, kIfupTimeoutSeconds * 1000, nullptr, 0) == 0 ? 0 : -1;
}

void copy_text(char *out, size_t size, const char *text) {
  if (!out || size == 0) return;
  snprintf(out, size, "%s", text);
}

// Calls take(name, address, netmask) for each IPv4 address the kernel
// lists, in getifaddrs order (netmask empty when it gives none), until take
// returns false. -1 when the list cannot be read.
template <typename Take>
int for_each_ipv4(Take take) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> owner(list, freeifaddrs);
  for (ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name) continue;
    char address[INET_ADDRSTRLEN] = {}, netmask[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ifa->ifa_addr)->sin_addr, address, sizeof address);
    if (ifa->ifa_netmask && ifa->ifa_netmask->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ifa->ifa_netmask)->sin_addr, netmask, sizeof netmask);
    if (!take(ifa->ifa_name, address, netmask)) break;
  }
  return 0;
}

// --- A private DNS query (class IN, type A) ---------------------------------

bool encode_qname(const std::string &name, std::string *out) {
  std::string_view rest(name);
  if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 253) return false;
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    out->push_back(static_cast<char>(label.size()));
    out->append(label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  out->push_back('\0');
  return true;
}

// Steps over a (possibly compressed) name at `pos`; false when it runs out.
bool skip_name(const uint8_t *msg, size_t len, size_t *pos) {
  size_t p = *pos;
  for (int labels = 0; labels < 128; ++labels) {
    if (p >= len) return false;
    uint8_t n = msg[p];
    if ((n & 0xC0) == 0xC0) {
      if (p + 2 > len) return false;
      *pos = p + 2;
      return true;
    }
    if (n & 0xC0) return false;
    if (n == 0) {
      *pos = p + 1;
      return true;
    }
    p += 1 + n;
  }
  return false;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// 1 with the first A record in `out`, 0 for a reply without one, -1 when the
// reply is malformed.
int parse_a_reply(const uint8_t *msg, size_t len, char out[16]) {
  if (len < 12) return -1;
  const uint16_t flags = be16(msg + 2);
  if (!(flags & 0x8000) || (flags & 0x000F) != 0) return 0; // not a reply, or an error code
  const uint16_t questions = be16(msg + 4), answers = be16(msg + 6);
  size_t pos = 12;
  for (uint16_t i = 0; i < questions; ++i) {
    if (!skip_name(msg, len, &pos) || pos + 4 > len) return -1;
    pos += 4;
  }
  for (uint16_t i = 0; i < answers; ++i) {
    if (!skip_name(msg, len, &pos) || pos + 10 > len) return -1;
    const uint16_t type = be16(msg + pos), klass = be16(msg + pos + 2), rdlength = be16(msg + pos + 8);
    pos += 10;
    if (pos + rdlength > len) return -1;
    if (type == 1 && klass == 1 && rdlength == 4) {
      inet_ntop(AF_INET, msg + pos, out, INET_ADDRSTRLEN);
      return 1;
    }
    pos += rdlength;
  }
  return 0;
}

int query_a_record(const std::string &host, const char *server, char out[16]) {
  std::string qname;
  if (!encode_qname(host, &qname)) return -1;
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint16_t>(getpid() ^ time(nullptr));
  std::string query;
  query.push_back(static_cast<char>(id >> 8));
  query.push_back(static_cast<char>(id & 0xff));
  query.append("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10); // RD, one question
  query.append(qname);
  query.append("\x00\x01\x00\x01", 4); // type A, class IN

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(DNS_DEFAULT_PORT);
  if (inet_pton(AF_INET, server, &addr.sin_addr) != 1) return -1;
  unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Connected: the kernel then drops datagrams from any other sender.
  if (!sock || connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;

  std::array<uint8_t, kDnsPacketMax> reply{};
  for (int attempt = 0; attempt < kDnsQueryAttempts; ++attempt) {
    if (send(sock.get(), query.data(), query.size(), 0) < 0) return -1;
    const int64_t deadline = env_deadline_ns(kDnsQueryTimeoutMs);
    for (;;) {
      pollfd pfd{sock.get(), POLLIN, 0};
      int ready = env_poll(&pfd, 1, deadline);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      ssize_t n = recv(sock.get(), reply.data(), reply.size(), 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1; // ICMP refusal and the like
      }
      if (n < 12 || be16(reply.data()) != id) continue; // someone else's answer
      return parse_a_reply(reply.data(), static_cast<size_t>(n), out) == 1 ? 0 : -1;
    }
  }
  return -1;
}

// The next run of non-blank characters taken off the front of `rest`: the
// columns of a /proc/net table line are separated by runs of blanks.
std::string_view take_field(std::string_view &rest) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t start = std::min(rest.find_first_not_of(kBlanks), rest.size());
  const size_t stop = std::min(rest.find_first_of(kBlanks, start), rest.size());
  const std::string_view field = rest.substr(start, stop - start);
  rest.remove_prefix(stop);
  return field;
}

// The local port of one /proc/net/tcp line when it is a listening socket on
// `wanted` (4 bytes; null or the any-address matches every address).
std::optional<unsigned> listening_socket_port(std::string_view line, const uint8_t *wanted) {
  take_field(line);  // the slot
  const std::string_view local = take_field(line);
  take_field(line);  // the remote address
  if (take_field(line) != "0A") return std::nullopt;
  const size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  if (!parse_proc_net_addr(local.substr(0, colon), AF_INET, bytes)) return std::nullopt;
  const std::string_view port_hex = local.substr(colon + 1);
  if (port_hex.empty() || port_hex.size() > 4 || !is_hex_string(port_hex)) return std::nullopt;
  unsigned port = 0;
  std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
  const bool any = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
  if (wanted && !any && memcmp(bytes.data(), wanted, 4) != 0) return std::nullopt;
  return port;
}

} // namespace

int network_ifup(const char *interface) { return run_if_command("ifup", interface, "Bringing up"); }

int network_ifdown(const char *interface) { return run_if_command("ifdown", interface, "Bringing down"); }

int network_restart(const char *interface) {
  if (!interface) {
    logger_log(LOG_LEVEL_ERR, kModule, "network_restart: NULL interface");
    return -1;
  }
  if (!is_valid_interface_name(interface)) {
    logger_log(LOG_LEVEL_ERR, kModule, "network_restart: Invalid interface name");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Restarting interface: %s", interface);
  if (network_ifdown(interface) != 0) logger_log(LOG_LEVEL_ERR, kModule, "Failed to bring down interface %s", interface);
  env_sleep_ms(kRestartPauseMs);
  return network_ifup(interface);
}

int network_service_restart(const char *service) {
  if (!is_shell_safe_n(service, kServiceNameMax)) {
    logger_log(LOG_LEVEL_ERR, kModule, "network_service_restart: Invalid service name");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Restarting service: %s", service);
  std::string command = "service " + shell_quote(service) + " restart";
  return bash_executor_run_timeout(command.c_str(), kIfupTimeoutSeconds) == 0 ? 0 : -1;
}

int network_is_interface_up(const char *interface) {
  if (!interface) {
    logger_log(LOG_LEVEL_ERR, kModule, "network_is_interface_up: NULL interface");
    return -1;
  }
  if (!is_safe_name(interface)) {
    logger_log(LOG_LEVEL_ERR, kModule, "network_is_interface_up: Invalid interface name");
    return -1;
  }
  std::string command = "ip link show " + shell_quote(interface) + " 2>/dev/null";
  logger_log(LOG_LEVEL_DEBUG, kModule, "Executing: %s", command.c_str());
  char output[kLinkShowOutputSize] = {};
  if (bash_executor_run_timeout(command.c_str(), kLinkShowTimeoutSeconds, output, sizeof output) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to execute command: %s", command.c_str());
    return -1;
  }
  if (output[0] == '\0') {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Interface %s not found", interface);
    return 0;
  }
  if (strstr(output, "state UP") || strstr(output, ",UP,")) return 1;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Interface %s exists but not UP", interface);
  return 0;
}

int network_wait_for_interface(const char *interface, int timeout_s) {
  if (!interface) {
    logger_log(LOG_LEVEL_ERR, kModule, "network_wait_for_interface: NULL interface");
    return -1;
  }
  if (timeout_s < 1) timeout_s = 1;
  logger_log(LOG_LEVEL_INFO, kModule, "Waiting for interface %s to come up (timeout: %d sec)...", interface, timeout_s);
  for (int waited = 0;;) {
    int state = network_is_interface_up(interface);
    if (state == 1) {
      logger_log(LOG_LEVEL_INFO, kModule, "Interface %s is UP (waited %d seconds)", interface, waited);
      return 0;
    }
    if (state < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Error checking interface status");
      return -1;
    }
    env_sleep_ms(1000);
    waited++;
    if (waited >= timeout_s) break;
    if (waited % 2 == 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Still waiting for %s... (%d/%d sec)", interface, waited, timeout_s);
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Timeout waiting for interface %s to come up", interface);
  return -2;
}

bool interface_get_mac(const char *interface, char *out, size_t size) {
  if (!interface || !*interface || !out || size == 0) return false;
  if (strlen(interface) >= IFNAMSIZ) return false;
  unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  ifreq ifr{};
  memcpy(ifr.ifr_name, interface, strlen(interface));
  if (ioctl(sock.get(), SIOCGIFHWADDR, &ifr) != 0) return false;
  const auto *mac = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
  snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return true;
}

int interface_get_ipv4(const char *interface, char out[16]) {
  if (!interface || !*interface) return -1;
  bool found = false;
  for_each_ipv4([&](const char *name, const char *address, const char *) {
    if (strcmp(name, interface) != 0) return true;
    copy_text(out, INET_ADDRSTRLEN, address);
    found = true;
    return false;
  });
  return found ? 0 : -1;
}

int network_list_ipv4_addresses(std::vector<iface_ipv4_t> *out) {
  if (!out) return -1;
  out->clear();
  return for_each_ipv4([out](const char *name, const char *address, const char *netmask) {
    iface_ipv4_t entry;
    entry.name = name;
    copy_text(entry.address, sizeof entry.address, address);
    copy_text(entry.netmask, sizeof entry.netmask, netmask);
    out->push_back(std::move(entry));
    return true;
  });
}

int network_list_interface_addresses(const char *interface, std::vector<iface_addr_t> *out) {
  if (!out) return -1;
  out->clear();
  if (!interface || !*interface) return -1;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> owner(list, freeifaddrs);
  const size_t name_len = strlen(interface);
  for (ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_name) continue;
    // The interface itself or one of its aliases ("eth0:1"), never "eth01".
    if (strncmp(ifa->ifa_name, interface, name_len) != 0) continue;
    if (ifa->ifa_name[name_len] != '\0' && ifa->ifa_name[name_len] != ':') continue;
    iface_addr_t entry{};
    char text[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const in_addr &a = reinterpret_cast<sockaddr_in *>(ifa->ifa_addr)->sin_addr;
      if (a.s_addr == htonl(INADDR_ANY)) continue;
      inet_ntop(AF_INET, &a, text, sizeof text);
      entry.family = AF_INET;
      snprintf(entry.address, sizeof entry.address, "%s", text);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_MULTICAST(&a)) continue;
      inet_ntop(AF_INET6, &a, text, sizeof text);
      entry.family = AF_INET6;
      if (IN6_IS_ADDR_LINKLOCAL(&a))
        snprintf(entry.address, sizeof entry.address, "%s%%%s", text, interface);
      else
        snprintf(entry.address, sizeof entry.address, "%s", text);
    } else {
      continue;
    }
    bool listed = std::any_of(out->begin(), out->end(), [&](const iface_addr_t &e) {
      return e.family == entry.family && strcmp(e.address, entry.address) == 0;
    });
    if (!listed) out->push_back(entry);
  }
  return 0;
}

bool parse_host_port(const char *text, char *host, size_t size, int *port) {
  if (port) *port = 443;
  if (host && size > 0) host[0] = '\0';
  if (!text || !*text || !host || size == 0) return false;
  std::string_view s(text);
  std::string_view host_part, port_part;
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close == 1 || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host_part = s.substr(1, close - 1);
    port_part = s.substr(close + 2);
  } else {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || s.find(':', colon + 1) != std::string_view::npos) return false;
    host_part = s.substr(0, colon);
    port_part = s.substr(colon + 1);
  }
  if (host_part.size() >= size) return false;
  int value = 0;
  if (!parse_port(std::string(port_part).c_str(), &value)) return false;
  memcpy(host, host_part.data(), host_part.size());
  host[host_part.size()] = '\0';
  if (port) *port = value;
  return true;
}

int resolve_ipv4(const char *host, const char *dns_server, char out[16]) {
  if (!host || !*host || !out) return -1;
  out[0] = '\0';
  if (dns_server) {
    if (!is_valid_ipv4(dns_server)) return -1;
    std::string ascii;
    if (!is_valid_hostname(host) || idna_to_ascii(host, ascii) != 0) return -1;
    return query_a_record(ascii, dns_server, out);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return -1;
  std::unique_ptr<addrinfo, void (*)(addrinfo *)> owner(result, freeaddrinfo);
  for (addrinfo *ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, out, INET_ADDRSTRLEN);
    return 0;
  }
  return -1;
}

int tcp_ports_listening(const char *address, const int *ports, size_t count, bool *flags, bool *all) {
  if (all) *all = false;
  if (count > 0 && !ports) return -1;
  std::array<uint8_t, 16> wanted{};
  if (address && (!is_valid_ipv4(address) || inet_pton(AF_INET, address, wanted.data()) != 1)) return -1;
  auto listening = std::make_unique<std::bitset<65536>>();
  bool header = true;
  const file_lines_status read = file_for_each_line(kProcNetTcp, [&](std::string_view line) {
    if (header) {
      header = false;
      return true;
    }
    const std::optional<unsigned> port = listening_socket_port(line, address ? wanted.data() : nullptr);
    if (port) listening->set(*port);
    return true;
  });
  if (read != file_lines_status::ok || header) return -1;
  bool every = true;
  for (size_t i = 0; i < count; ++i) {
    const bool ok = ports[i] >= 1 && ports[i] <= 65535 && listening->test(static_cast<size_t>(ports[i]));
    if (flags) flags[i] = ok;
    every = every && ok;
  }
  if (all) *all = every;
  return 0;
}

bool tcp_port_listening(const char *address, int port) {
  bool all = false;
  return tcp_ports_listening(address, &port, 1, nullptr, &all) == 0 && all;
}

int process_ports_ready(const char *process, const char *address, const int *ports, size_t count, bool *flags) {
  if (!process || !*process || process_find_pid(process) <= 0) return -1;
  if (count == 0) return 0;
  bool all = false;
  if (tcp_ports_listening(address, ports, count, flags, &all) != 0) return -1;
  return all ? 0 : -1;
}

int wait_process_ports_ready(const char *process, const char *address, const int *ports, size_t count,
                             int timeout_ms, bool *flags) {
  const int64_t deadline = env_deadline_ns(std::max(timeout_ms, 0));
  for (;;) {
    if (process_ports_ready(process, address, ports, count, flags) == 0) return 0;
    // Rounded up: the last pause reaches the deadline instead of ending the
    // wait up to a millisecond before it.
    const int left = env_ms_until(deadline);
    if (left == 0) return -1;
    env_sleep_ms(std::min(left, kPortPollMaxMs));
  }
}

int wait_process_port_ready(const char *process, const char *address, int port, int timeout_ms) {
  if (timeout_ms <= 0) return -1;
  if (port <= 0) return wait_process_ports_ready(process, address, nullptr, 0, timeout_ms, nullptr);
  return wait_process_ports_ready(process, address, &port, 1, timeout_ms, nullptr);
}
