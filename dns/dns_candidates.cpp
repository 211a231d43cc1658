// DNS candidates: normalisation, stable tags, the built-in servers and the
// user lists of the three candidate sources.
#include "dns/dns_candidates.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "dns/dns_endpoints.h"

namespace {

constexpr const char kModule[] = "dns_candidates";
constexpr size_t kListLimit = 40;
constexpr uint64_t kHashBasis = 0x14650fb0739d0383ULL;
constexpr uint64_t kHashPrime = 0x100000001b3ULL;

constexpr const char *kPlain[] = {"8.8.8.8", "1.1.1.1", "9.9.9.9"};
constexpr const char *kEncrypted[] = {"dns.google", "cloudflare-dns.com", "dns.quad9.net"};
constexpr const char *kQuicOnly[] = {"dns.quad9.net"};
constexpr const char *kAllProtocols[] = {"udp", "tcp", "doh", "dot", "doq", "h3"};
constexpr const char *kBootstrapDefaults[] = {"8.8.8.8", "1.1.1.1", "9.9.9.9", "77.88.8.8"};

constexpr const char *kMainProtocols[] = {"doh", "dot", "doq", "h3"};
constexpr const char *kMainLists[] = {"dns_recovery_main_doh_servers", "dns_recovery_main_dot_servers",
                                      "dns_recovery_main_doq_servers", "dns_recovery_main_h3_servers"};
constexpr const char *kBootstrapLists[] = {"dns_recovery_bootstrap_udp_servers", "dns_recovery_bootstrap_tcp_servers",
                                           "dns_recovery_bootstrap_doh_servers", "dns_recovery_bootstrap_dot_servers",
                                           "dns_recovery_bootstrap_doq_servers", "dns_recovery_bootstrap_h3_servers"};
constexpr const char *kFallbackLists[] = {"dns_runtime_fallback_doh_servers", "dns_runtime_fallback_dot_servers",
                                          "dns_runtime_fallback_doq_servers", "dns_runtime_fallback_h3_servers"};

bool host_chars_ok(const char *text) {
  if (!text || !*text) return false;
  if (is_valid_ip(text)) return true;
  for (const char *p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '.' && c != '-' && c != '/' && c != ':') return false;
  }
  return true;
}

struct endpoint {
  char host[DNS_ENDPOINT_HOST_SIZE] = "";
  int port = 53;
  char path[DNS_ENDPOINT_PATH_SIZE] = "";
};

bool normalize(const char *type, const char *text, endpoint &ep) {
  if (!host_chars_ok(text)) return false;
  return dns_server_parse_endpoint(type, text, ep.host, &ep.port, ep.path, 0);
}

std::string slug_of(const char *host) {
  std::string slug;
  for (const char *p = host; *p && slug.size() < 40; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (isalnum(c) && c < 0x80) {
      slug += static_cast<char>(tolower(c));
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "server" : slug;
}

const char *const *builtin_row(const char *protocol, size_t *count) {
  *count = 0;
  if (!protocol) return nullptr;
  if (strcmp(protocol, "udp") == 0 || strcmp(protocol, "tcp") == 0) {
    *count = 3;
    return kPlain;
  }
  if (strcmp(protocol, "doh") == 0 || strcmp(protocol, "dot") == 0 || strcmp(protocol, "h3") == 0) {
    *count = 3;
    return kEncrypted;
  }
  if (strcmp(protocol, "doq") == 0) {
    *count = 1;
    return kQuicOnly;
  }
  return nullptr;
}

// One UCI list into the output: entries in order (no catalog ordering is
// known here, so the rest are sorted by server text as the catalog phase
// leaves them). Returns the number that did not fit.
size_t read_list(const dns_candidate_source &source, const char *protocol, const char *option, dns_candidate *out,
                 size_t *count, size_t capacity) {
  std::vector<std::string> values;
  if (kx_uci_get_list("kestrelix", source.section, option, values) != 0) return 0;
  std::vector<dns_candidate> local(kListLimit);
  size_t n = 0;
  for (const std::string &value : values) {
    if (value.empty()) continue;
    if (n >= kListLimit) {
      logger_log(LOG_LEVEL_WARN, kModule, "Ignoring %s %s candidates beyond the %d-entry limit", protocol,
                 source.label, static_cast<int>(kListLimit));
      break;
    }
    if (!dns_candidate_add(local.data(), &n, kListLimit, source.role, protocol, value.c_str()))
      logger_log(LOG_LEVEL_WARN, kModule, "Ignoring invalid %s candidate %s/%s", source.label, protocol,
                 value.c_str());
  }
  std::vector<bool> used(n, false);
  size_t refused = 0;
  for (size_t taken = 0; taken < n; taken++) {
    size_t best = n;
    for (size_t i = 0; i < n; i++)
      if (!used[i] && (best == n || strcmp(local[i].server, local[best].server) < 0)) best = i;
    used[best] = true;
    if (!dns_candidate_add(out, count, capacity, local[best].role, local[best].type, local[best].server)) refused++;
  }
  return refused;
}

size_t read_source(const dns_candidate_source &source, const char *protocol, dns_candidate *out, size_t capacity) {
  size_t count = 0;
  size_t refused = 0;
  for (size_t i = 0; i < source.protocol_count; i++)
    if (strcmp(source.protocols[i], protocol) == 0)
      refused += read_list(source, protocol, source.list_options[i], out, &count, capacity);
  for (size_t i = 0; i < source.protocol_count; i++)
    if (strcmp(source.protocols[i], protocol) != 0)
      refused += read_list(source, source.protocols[i], source.list_options[i], out, &count, capacity);
  if (refused > 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Ignoring %zu %s candidates beyond the %zu-entry total limit", refused,
               source.label, capacity);
  return count;
}

bool source_enabled(const dns_candidate_source &source) {
  std::string value;
  return kx_uci_get("kestrelix", source.section, source.enable_option, value) == 0 && value == "1";
}

}  // namespace

const dns_candidate_source DNS_SOURCE_MAIN_RECOVERY = {"settings", "dns_recovery_main_candidates_enabled",
                                                       kMainProtocols, kMainLists, 4, 0, "DNS Recovery"};
const dns_candidate_source DNS_SOURCE_BOOTSTRAP_RECOVERY = {
    "settings", "dns_recovery_bootstrap_candidates_enabled", kAllProtocols, kBootstrapLists, 6, 1,
    "bootstrap DNS Recovery"};
const dns_candidate_source DNS_SOURCE_RUNTIME_FALLBACK = {"engine", "dns_runtime_fallback_candidates_enabled",
                                                          kMainProtocols, kFallbackLists, 4, 0,
                                                          "runtime DNS fallback"};

dns_candidate_source dns_candidate_source_in(const dns_candidate_source &base, const char *section) {
  dns_candidate_source source = base;
  source.section = section;
  return source;
}

size_t dns_builtin_server_count(const char *protocol) {
  size_t count = 0;
  builtin_row(protocol, &count);
  return count;
}

const char *dns_builtin_server_at(const char *protocol, size_t index) {
  size_t count = 0;
  const char *const *row = builtin_row(protocol, &count);
  return index < count ? row[index] : nullptr;
}

int dns_candidate_tags(uint32_t role, const char *type, const char *server, char *tag, char *probe_tag) {
  endpoint ep;
  if (!type || !normalize(type, server, ep)) return 0;
  char identity[800];
  int n = snprintf(identity, sizeof identity, "%s|%s|%s|%d|%s", role == 0 ? "main" : "bootstrap", type, ep.host,
                   ep.port, ep.path);
  if (n < 1 || n > 798) return 0;
  uint64_t hash = kHashBasis;
  for (int i = 0; i < n; i++) {
    hash ^= static_cast<unsigned char>(identity[i]);
    hash *= kHashPrime;
  }
  std::string slug = slug_of(ep.host);
  unsigned long long h = static_cast<unsigned long long>(hash);
  int t = role == 0 ? snprintf(tag, 128, "dns-recovery-main-%s-%s-%016llx", type, slug.c_str(), h)
                    : snprintf(tag, 128, "dns-recovery-bootstrap-%s-%016llx", slug.c_str(), h);
  int p = snprintf(probe_tag, 96, role == 0 ? "dns-recovery-main-probe-%016llx" : "dns-recovery-bootstrap-probe-%016llx",
                   h);
  return t > 0 && t < 128 && p > 0 && p < 96 ? 1 : 0;
}

int dns_candidate_matches(const dns_candidate *candidate, const char *type, const char *server) {
  if (!candidate || !type || strcmp(candidate->type, type) != 0) return 0;
  endpoint a, b;
  if (!normalize(type, candidate->server, a) || !normalize(type, server, b)) return 0;
  return strcmp(a.host, b.host) == 0 && a.port == b.port && strcmp(a.path, b.path) == 0 ? 1 : 0;
}

int dns_candidate_add(dns_candidate *array, size_t *count, size_t capacity, uint32_t role, const char *type,
                      const char *server) {
  endpoint ep;
  if (!array || !count || !type || !normalize(type, server, ep)) return 0;
  for (size_t i = 0; i < *count; i++)
    if (dns_candidate_matches(&array[i], type, server)) return 1;
  if (*count >= capacity) return 0;
  dns_candidate c;
  c.role = role;
  snprintf(c.type, sizeof c.type, "%s", type);
  snprintf(c.server, sizeof c.server, "%s", server);
  if (!dns_candidate_tags(role, type, server, c.tag, c.probe_tag)) return 0;
  c.probe_port = (role == 0 ? DNS_CANDIDATE_MAIN_PROBE_PORT : DNS_CANDIDATE_BOOTSTRAP_PROBE_PORT) +
                 static_cast<uint32_t>(*count);
  array[(*count)++] = c;
  return 1;
}

size_t dns_candidates_collect(const dns_candidate_source &source, const char *type, dns_candidate *out,
                              size_t capacity, bool builtin_only) {
  if (!out || !type) return 0;
  if (!builtin_only && source_enabled(source)) return read_source(source, type, out, capacity);
  size_t count = 0;
  for (size_t i = 0; i < dns_builtin_server_count(type); i++)
    dns_candidate_add(out, &count, capacity, source.role, type, dns_builtin_server_at(type, i));
  return count;
}

size_t dns_recovery_main_candidates(const char *type, dns_candidate *out) {
  return dns_candidates_collect(DNS_SOURCE_MAIN_RECOVERY, type, out, DNS_CANDIDATE_MAX, false);
}

size_t dns_recovery_bootstrap_candidates(dns_candidate *out) {
  char type[16];
  dns_bootstrap_type_configured(type);
  if (source_enabled(DNS_SOURCE_BOOTSTRAP_RECOVERY))
    return read_source(DNS_SOURCE_BOOTSTRAP_RECOVERY, type, out, DNS_BOOTSTRAP_CANDIDATE_MAX);
  // The plain defaults in every protocol that can carry a bare address (no
  // catalog maps them onto encrypted endpoints here): the effective type first.
  size_t count = 0;
  std::vector<const char *> order = {type};
  for (const char *p : kAllProtocols)
    if (strcmp(p, type) != 0) order.push_back(p);
  for (const char *protocol : order) {
    if (!dns_type_is_plain(protocol)) continue;
    for (const char *server : kBootstrapDefaults)
      dns_candidate_add(out, &count, DNS_BOOTSTRAP_CANDIDATE_MAX, 1, protocol, server);
  }
  return count;
}

int dns_recovery_main_candidates_encrypted(const char *type) {
  std::vector<dns_candidate> list(DNS_CANDIDATE_MAX);
  size_t n = dns_recovery_main_candidates(type, list.data());
  for (size_t i = 0; i < n; i++)
    if (dns_type_is_encrypted(list[i].type)) return 1;
  return 0;
}
