// DNS server endpoints (see dns_endpoints.h): a server text split by the
// rules of its type. The DNS catalogs' own endpoints are not consulted here.
#include "dns/dns_endpoints.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/dns_servers.h"
#include "core/validators.h"

namespace {

// The resolver whose DoT/DoQ addresses are written "<host>/<profile id>".
constexpr const char kProfileResolver[] = "dns.nextdns.io";

bool valid_port(const std::string &text, int *port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

void copy_host(char *host, const std::string &text) { snprintf(host, DNS_ENDPOINT_HOST_SIZE, "%s", text.c_str()); }

}  // namespace

int dns_split_host_port(const char *text, char *host, int default_port) {
  if (!text) return default_port;
  host[0] = '\0';
  std::string s = text;
  int port = default_port;
  if (!s.empty() && s[0] == '[' && s.find(']') != std::string::npos) {
    size_t close = s.find(']');
    copy_host(host, s.substr(1, close - 1));
    if (close + 1 < s.size() && s[close + 1] == ':' && valid_port(s.substr(close + 2), &port)) return port;
    return default_port;
  }
  size_t colon = s.find(':');
  if (colon != std::string::npos && colon != 0 && s.find(':', colon + 1) == std::string::npos &&
      s.find('/') == std::string::npos && s.find('?') == std::string::npos) {
    copy_host(host, s.substr(0, colon));
    return valid_port(s.substr(colon + 1), &port) ? port : default_port;
  }
  copy_host(host, s);
  return default_port;
}

bool dns_server_parse_endpoint(const char *type, const char *server, char *host, int *port, char *path, int strict) {
  if (host) host[0] = '\0';
  if (path) path[0] = '\0';
  if (!type || !server || !*server || !host || !port || !path) return false;
  std::string text = server;
  std::string host_part;
  int default_port;
  if (dns_type_is_plain(type)) {
    host_part = text;
    default_port = 53;
  } else if (strcmp(type, "doh") == 0 || strcmp(type, "h3") == 0) {
    if (text.rfind("https://", 0) == 0) text = text.substr(8);
    size_t slash = text.find('/');
    host_part = text.substr(0, slash);
    snprintf(path, DNS_ENDPOINT_PATH_SIZE, "%s", slash == std::string::npos ? "/dns-query" : text.substr(slash).c_str());
    default_port = 443;
  } else if (strcmp(type, "dot") == 0 || strcmp(type, "doq") == 0) {
    size_t scheme = text.find("://");
    if (scheme != std::string::npos) text = text.substr(scheme + 3);
    std::string prefix = std::string(kProfileResolver) + "/";
    std::string rest = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : "";
    std::string rewritten = rest + "." + kProfileResolver;
    if (!rest.empty() && rest.find('/') == std::string::npos && rewritten.size() < DNS_ENDPOINT_HOST_SIZE)
      host_part = rewritten;
    else
      host_part = text.substr(0, text.find('/'));
    default_port = 853;
  } else {
    return false;
  }
  *port = dns_split_host_port(host_part.substr(0, DNS_ENDPOINT_HOST_SIZE - 1).c_str(), host, default_port);
  if (!host[0]) return false;
  // Strict: a plain server must be an address, since nothing could resolve a
  // name for the resolver that resolves names.
  if (strict && dns_type_is_plain(type) && !is_valid_ip(host)) {
    host[0] = '\0';
    return false;
  }
  return true;
}

bool dns_specs_equal(const char *type, const char *spec_a, const char *spec_b) {
  char host_a[DNS_ENDPOINT_HOST_SIZE], path_a[DNS_ENDPOINT_PATH_SIZE];
  char host_b[DNS_ENDPOINT_HOST_SIZE], path_b[DNS_ENDPOINT_PATH_SIZE];
  int port_a = 0, port_b = 0;
  if (!dns_server_parse_endpoint(type, spec_a, host_a, &port_a, path_a, 0)) return false;
  if (!dns_server_parse_endpoint(type, spec_b, host_b, &port_b, path_b, 0)) return false;
  return strcmp(host_a, host_b) == 0 && port_a == port_b && strcmp(path_a, path_b) == 0;
}
