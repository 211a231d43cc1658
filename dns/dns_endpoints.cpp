// DNS server endpoints (see dns_endpoints.h).
#include "dns/dns_endpoints.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/dns_servers.h"
#include "dns/dns_catalog.h"

namespace {

// Users write this resolver's DoT/DoQ address as "<host>/<profile id>"; the
// server that carries the profile is "<profile id>.<host>".
constexpr const char *kPathStyleResolver = "dns.nextdns.io";

bool valid_port_text(const std::string &text, int *port) { return parse_port(text.c_str(), port); }

void copy_out(char *out, const std::string &text, size_t size) {
  if (out) snprintf(out, size, "%s", text.c_str());
}

}  // namespace

int dns_split_host_port(const char *text, char *host, int default_port) {
  if (!text) return default_port;
  if (host) host[0] = '\0';
  std::string t(text);
  int port = default_port;
  if (t[0] == '[') {
    size_t close = t.find(']');
    if (close != std::string::npos) {
      copy_out(host, t.substr(1, close - 1), DNS_ENDPOINT_HOST_SIZE);
      if (close + 1 < t.size() && t[close + 1] == ':' && valid_port_text(t.substr(close + 2), &port)) return port;
      return default_port;
    }
  }
  size_t colon = t.find(':');
  if (colon != std::string::npos && colon > 0 && t.find(':', colon + 1) == std::string::npos &&
      t.find_first_of("/?") == std::string::npos) {
    copy_out(host, t.substr(0, colon), DNS_ENDPOINT_HOST_SIZE);
    return valid_port_text(t.substr(colon + 1), &port) ? port : default_port;
  }
  copy_out(host, t, DNS_ENDPOINT_HOST_SIZE);
  return default_port;
}

bool dns_server_parse_endpoint(const char *type, const char *server, char *host, int *port, char *path,
                               int catalog_role) {
  if (host) host[0] = '\0';
  if (path) path[0] = '\0';
  if (port) *port = 53;
  const int index = dns_type_index(type);
  if (index < 0 || !server || !server[0] || !host || !port || !path) return false;
  if (index <= 1) {
    *port = dns_split_host_port(server, host, 53);
    return host[0] != '\0';
  }
  if (dns_catalog_server_endpoint(catalog_role, type, server, host, port, path)) return host[0] != '\0';
  std::string text(server), host_part;
  int default_port = 0;
  if (index == 2 || index == 5) {
    if (text.rfind("https://", 0) == 0) text.erase(0, 8);
    size_t slash = text.find('/');
    host_part = text.substr(0, slash);
    copy_out(path, slash == std::string::npos ? std::string("/dns-query") : text.substr(slash), DNS_ENDPOINT_PATH_SIZE);
    default_port = 443;
  } else {
    size_t scheme = text.find("://");
    if (scheme != std::string::npos) text.erase(0, scheme + 3);
    const std::string prefix = std::string(kPathStyleResolver) + "/";
    std::string profile = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : std::string();
    if (!profile.empty() && profile.find('/') == std::string::npos &&
        profile.size() + 1 + strlen(kPathStyleResolver) <= 255)
      host_part = profile + "." + kPathStyleResolver;
    else
      host_part = text.substr(0, text.find('/'));
    default_port = 853;
  }
  if (host_part.size() > 255) host_part.resize(255);
  *port = dns_split_host_port(host_part.c_str(), host, default_port);
  return host[0] != '\0';
}

bool dns_specs_equal(const char *type, const char *spec_a, const char *spec_b) {
  char host_a[DNS_ENDPOINT_HOST_SIZE], path_a[DNS_ENDPOINT_PATH_SIZE];
  char host_b[DNS_ENDPOINT_HOST_SIZE], path_b[DNS_ENDPOINT_PATH_SIZE];
  int port_a = 0, port_b = 0;
  if (!dns_server_parse_endpoint(type, spec_a, host_a, &port_a, path_a, DNS_CATALOG_ROLE_MAIN)) return false;
  if (!dns_server_parse_endpoint(type, spec_b, host_b, &port_b, path_b, DNS_CATALOG_ROLE_MAIN)) return false;
  return strcmp(host_a, host_b) == 0 && port_a == port_b && strcmp(path_a, path_b) == 0;
}
