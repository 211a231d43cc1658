// DNS server endpoints (see dns_endpoints.h): a server text split by the
// rules of its type, after the catalog's endpoint for encrypted servers.
#include "dns/dns_endpoints.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/dns_servers.h"
#include "core/validators.h"
#include "dns/dns_catalog.h"

namespace {

// The resolver whose DoT/DoQ addresses are written "<host>/<profile id>".
constexpr const char *kProfileResolver = "dns.nextdns.io";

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

bool dns_server_parse_endpoint(const char *type, const char *server, char *host, int *port, char *path, int strict,
                               int catalog_role) {
  if (host) host[0] = '\0';
  if (path) path[0] = '\0';
  if (!type || !server || !*server || !host || !port || !path) return false;
  if (dns_type_is_encrypted(type) && dns_catalog_server_endpoint(catalog_role, type, server, host, port, path))
    return host[0] != '\0';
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

int dns_server_spec(const char *type, const char *server, char *out) {
  if (!out) return 0;
  out[0] = '\0';
  if (!type || !*type) return 0;
  const char *text = server && *server ? server : dns_default_server(type);
  if (!text || !*text) return 0;
  char host[DNS_ENDPOINT_HOST_SIZE], path[DNS_ENDPOINT_PATH_SIZE];
  int port = 0;
  if (!dns_server_parse_endpoint(type, text, host, &port, path, 0)) return 0;
  int n = snprintf(out, DNS_SERVER_SPEC_SIZE, "%s|%d|%s", host, port, path);
  if (n < 0 || static_cast<size_t>(n) >= DNS_SERVER_SPEC_SIZE) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

int dns_candidate_key(const char *type, const char *server, char *out) {
  if (!out) return 0;
  out[0] = '\0';
  char spec[DNS_SERVER_SPEC_SIZE];
  if (!type || !*type || !dns_server_spec(type, server, spec)) return 0;
  int n = snprintf(out, DNS_CANDIDATE_KEY_SIZE, "%s|%s", type, spec);
  if (n < 0 || static_cast<size_t>(n) >= DNS_CANDIDATE_KEY_SIZE) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

int dns_servers_equal(const char *type, const char *server_a, const char *server_b) {
  char a[DNS_SERVER_SPEC_SIZE], b[DNS_SERVER_SPEC_SIZE];
  return dns_server_spec(type, server_a, a) && dns_server_spec(type, server_b, b) && strcmp(a, b) == 0 ? 1 : 0;
}
