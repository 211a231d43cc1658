// dnsmasq's server list (see dnsmasq_servers.h).
#include "dns/dnsmasq_servers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/uci_access.h"

namespace {

constexpr const char *kPkg = "dhcp";
constexpr const char *kSection = "@dnsmasq[0]";

bool parse_port(const std::string &text) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// An address with an optional "#port"; IPv6 may carry "%scope".
bool address_with_port(const std::string &text) {
  std::string addr = text;
  size_t hash = text.find('#');
  if (hash != std::string::npos) {
    if (!parse_port(text.substr(hash + 1))) return false;
    addr = text.substr(0, hash);
  }
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return true;
  size_t pct = addr.find('%');
  if (pct != std::string::npos) {
    std::string scope = addr.substr(pct + 1);
    if (scope.empty() || scope.size() > 15) return false;
    for (char c : scope)
      if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    addr.resize(pct);
  }
  return inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

bool interface_name(const std::string &text) {
  if (text.empty() || text.size() > 15) return false;
  for (char c : text)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

dns_server_split dns_dnsmasq_split_servers() {
  dns_server_split out;
  std::vector<std::string> values;
  if (kx_uci_get_list(kPkg, kSection, "server", values) != 0) return out;
  for (const std::string &value : values) {
    size_t start = value.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    std::string entry = value.substr(start);
    if (entry[0] == '/') {
      out.scoped.push_back(std::move(entry));
      continue;
    }
    out.global.push_back(std::move(entry));
    out.scoped_before.push_back(out.scoped.size());
  }
  return out;
}

std::string dns_join_lines(const std::vector<std::string> &entries) {
  std::string text;
  for (const std::string &entry : entries) {
    if (!text.empty()) text += '\n';
    text += entry;
  }
  return text;
}

std::string dns_dnsmasq_global_text() { return dns_join_lines(dns_dnsmasq_split_servers().global); }

std::vector<std::string> dns_split_tokens(const std::string &text) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(" \t\r\n", pos);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    tokens.push_back(text.substr(start, end - start));
    pos = end;
  }
  return tokens;
}

std::vector<std::string> dns_server_list_interleave(const std::vector<std::string> &scoped,
                                                    const std::vector<std::string> &globals,
                                                    const std::vector<size_t> &scoped_before) {
  const bool placed = scoped_before.size() == globals.size();
  std::vector<std::string> list;
  list.reserve(scoped.size() + globals.size());
  size_t next_scoped = 0;
  for (size_t i = 0; i < globals.size(); ++i) {
    const size_t before = placed ? std::min(scoped_before[i], scoped.size()) : scoped.size();
    while (next_scoped < before) list.push_back(scoped[next_scoped++]);
    list.push_back(globals[i]);
  }
  while (next_scoped < scoped.size()) list.push_back(scoped[next_scoped++]);
  return list;
}

int dns_dnsmasq_place_global_servers(const std::vector<std::string> &globals,
                                     const std::vector<size_t> &scoped_before) {
  const dns_server_split current = dns_dnsmasq_split_servers();
  return kx_uci_set_list(kPkg, kSection, "server", dns_server_list_interleave(current.scoped, globals, scoped_before));
}

int dns_dnsmasq_set_global_servers(const std::string &servers) {
  return dns_dnsmasq_place_global_servers(dns_split_tokens(servers), {});
}

int dns_dnsmasq_global_servers_equal(const std::string &text) { return dns_dnsmasq_global_text() == text ? 1 : 0; }

int dns_server_entry_is_plain(const char *entry) {
  if (!entry) return 0;
  size_t n = strlen(entry);
  if (n > 64) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = entry[i];
    if (!((c >= '0' && c <= '9') || c == '.' || c == ':' || c == '#')) return 0;
  }
  return 1;
}

int dns_server_entry_is_valid(const std::string &entry) {
  if (entry.empty() || entry.size() > 255) return 0;
  size_t at = entry.find('@');
  if (at == std::string::npos) return address_with_port(entry) ? 1 : 0;
  if (!address_with_port(entry.substr(0, at))) return 0;
  std::string tail = entry.substr(at + 1);
  return (interface_name(tail) || address_with_port(tail)) ? 1 : 0;
}

int dns_is_runtime_listener(const char *ip, const char *port) {
  if (!ip || strcmp(ip, DNS_RUNTIME_IP) != 0) return 0;
  return (!port || !*port || strcmp(port, "53") == 0) ? 1 : 0;
}

int dns_is_runtime_server_text(const std::string &text) {
  return (text == "127.0.0.42" || text == "127.0.0.42#53") ? 1 : 0;
}

int dns_replace_runtime_server(std::string &text) {
  if (!dns_is_runtime_server_text(text)) return 0;
  text = DNS_FALLBACK_SERVER;
  return 1;
}

int dns_dnsmasq_points_to_runtime() { return dns_is_runtime_server_text(dns_dnsmasq_global_text()); }
