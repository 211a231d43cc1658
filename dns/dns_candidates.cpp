// DNS candidates (see dns_candidates.h).
#include "dns/dns_candidates.h"

#include <cctype>
#include <cstdio>
#include <iterator>
#include <vector>
#include <cstring>
#include <string>

#include "config/config_references.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "dns/dns_catalog.h"
#include "dns/dns_endpoints.h"

namespace {

constexpr const char *kModule = "dns_candidates";
constexpr size_t DNS_CANDIDATE_SERVER_SIZE = sizeof(dns_candidate::server);
constexpr uint64_t kFnvBasis = 0x14650fb0739d0383ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr size_t kListTextMax = 10240;

struct builtin_row {
  const char *protocol;
  const char *const *servers;
  size_t count;
};
constexpr const char *kPlain[] = {"8.8.8.8", "1.1.1.1", "9.9.9.9"};
constexpr const char *kEncrypted[] = {"dns.google", "cloudflare-dns.com", "dns.quad9.net"};
constexpr const char *kQuic[] = {"dns.quad9.net"};
constexpr const char *kBootstrapDefaults[] = {"8.8.8.8", "1.1.1.1", "9.9.9.9", "77.88.8.8"};
constexpr builtin_row kBuiltin[] = {{"udp", kPlain, 3}, {"tcp", kPlain, 3},      {"doh", kEncrypted, 3},
                                    {"dot", kEncrypted, 3}, {"doq", kQuic, 1}, {"h3", kEncrypted, 3}};

constexpr const char *kMainProtocols[] = {"doh", "dot", "doq", "h3"};
constexpr const char *kMainLists[] = {"dns_recovery_main_doh_servers", "dns_recovery_main_dot_servers",
                                      "dns_recovery_main_doq_servers", "dns_recovery_main_h3_servers"};
constexpr const char *kBootstrapProtocols[] = {"udp", "tcp", "doh", "dot", "doq", "h3"};
constexpr const char *kBootstrapLists[] = {
    "dns_recovery_bootstrap_udp_servers", "dns_recovery_bootstrap_tcp_servers", "dns_recovery_bootstrap_doh_servers",
    "dns_recovery_bootstrap_dot_servers", "dns_recovery_bootstrap_doq_servers", "dns_recovery_bootstrap_h3_servers"};
constexpr const char *kFallbackLists[] = {"dns_runtime_fallback_doh_servers", "dns_runtime_fallback_dot_servers",
                                          "dns_runtime_fallback_doq_servers", "dns_runtime_fallback_h3_servers"};

const builtin_row *builtin(const char *protocol) {
  if (!protocol) return nullptr;
  for (const builtin_row &row : kBuiltin)
    if (strcmp(row.protocol, protocol) == 0) return &row;
  return nullptr;
}

uint64_t fnv1a(const std::string &text) {
  uint64_t h = kFnvBasis;
  for (unsigned char c : text) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

std::string slug_of(const char *host) {
  std::string out;
  bool pending_dash = false;
  for (const char *p = host; *p && out.size() < 40; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (isalnum(c) && c < 128) {
      if (pending_dash && !out.empty() && out.size() < 40) out.push_back('-');
      pending_dash = false;
      if (out.size() < 40) out.push_back(static_cast<char>(tolower(c)));
    } else {
      pending_dash = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "server" : out;
}

bool same_endpoint(uint32_t role, const char *type, const char *a, const char *b) {
  char sa[DNS_CANDIDATE_SERVER_SIZE], ha[256], pa[256], sb[DNS_CANDIDATE_SERVER_SIZE], hb[256], pb[256];
  int porta = 0, portb = 0;
  if (!dns_candidate_normalize(role, type, a, sa, ha, &porta, pa)) return false;
  if (!dns_candidate_normalize(role, type, b, sb, hb, &portb, pb)) return false;
  return porta == portb && strcmp(ha, hb) == 0 && strcmp(pa, pb) == 0;
}

}  // namespace

const dns_candidate_source DNS_SOURCE_MAIN_RECOVERY = {
    "settings", "dns_recovery_main_candidates_enabled", kMainProtocols, kMainLists, 4, 0, "DNS Recovery"};
const dns_candidate_source DNS_SOURCE_BOOTSTRAP_RECOVERY = {"settings", "dns_recovery_bootstrap_candidates_enabled",
                                                            kBootstrapProtocols, kBootstrapLists, 6, 1,
                                                            "bootstrap DNS Recovery"};
const dns_candidate_source DNS_SOURCE_RUNTIME_FALLBACK = {
    "engine", "dns_runtime_fallback_candidates_enabled", kMainProtocols, kFallbackLists, 4, 0,
    "runtime DNS fallback"};

dns_candidate_source dns_candidate_source_in(const dns_candidate_source &base, const char *section) {
  dns_candidate_source source = base;
  source.section = section;
  return source;
}

bool dns_candidate_source_enabled(const dns_candidate_source &source) {
  return kx_uci_get_bool("kestrelix", source.section, source.enable_option, 0) == 1;
}

size_t dns_builtin_server_count(const char *protocol) {
  const builtin_row *row = builtin(protocol);
  return row ? row->count : 0;
}

const char *dns_builtin_server_at(const char *protocol, size_t index) {
  const builtin_row *row = builtin(protocol);
  return row && index < row->count ? row->servers[index] : nullptr;
}

int dns_candidate_normalize(uint32_t role, const char *type, const char *text, char *server, char *host, int *port,
                            char *path) {
  if (!text || !text[0] || !server || !host || !port || !path || !config_is_valid_host_or_ip(text)) return 0;
  const int catalog_role = role == 0 ? DNS_CATALOG_ROLE_MAIN : DNS_CATALOG_ROLE_BOOTSTRAP;
  if (!dns_server_parse_endpoint(type, text, host, port, path, 0, catalog_role)) return 0;
  char value[DNS_CATALOG_OUT_SIZE];
  if (role == 0 && dns_type_is_encrypted(type) && dns_catalog_server_default(type, text, value))
    snprintf(server, sizeof(dns_candidate::server), "%s", value);
  else
    snprintf(server, DNS_CANDIDATE_SERVER_SIZE, "%s", text);
  return 1;
}

int dns_candidate_tags(uint32_t role, const char *type, const char *text, char *tag, char *probe_tag) {
  char server[DNS_CANDIDATE_SERVER_SIZE], host[256], path[256];
  int port = 0;
  if (!tag || !probe_tag || !dns_candidate_normalize(role, type, text, server, host, &port, path)) return 0;
  char identity[800];
  int n = snprintf(identity, sizeof identity, "%s|%s|%s|%d|%s", role == 0 ? "main" : "bootstrap", type, host, port,
                   path);
  if (n < 1 || n > 798) return 0;
  const unsigned long long hash = fnv1a(identity);
  const std::string slug = slug_of(host);
  n = role == 0 ? snprintf(tag, sizeof(dns_candidate::tag), "dns-recovery-main-%s-%s-%016llx", type, slug.c_str(), hash)
                : snprintf(tag, sizeof(dns_candidate::tag), "dns-recovery-bootstrap-%s-%016llx", slug.c_str(), hash);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(dns_candidate::tag)) return 0;
  n = snprintf(probe_tag, sizeof(dns_candidate::probe_tag),
               role == 0 ? "dns-recovery-main-probe-%016llx" : "dns-recovery-bootstrap-probe-%016llx", hash);
  return n > 0 && static_cast<size_t>(n) < sizeof(dns_candidate::probe_tag) ? 1 : 0;
}

int dns_candidate_bootstrap_tag(const char *type, const char *text, char *tag) {
  char probe[sizeof(dns_candidate::probe_tag)];
  return dns_candidate_tags(1, type, text, tag, probe);
}

int dns_candidate_main_tag(const char *type, const char *text, char *tag) {
  char probe[sizeof(dns_candidate::probe_tag)];
  return dns_candidate_tags(0, type, text, tag, probe);
}

int dns_candidate_matches(const dns_candidate *candidate, const char *type, const char *server) {
  if (!candidate || !type || strcmp(candidate->type, type) != 0) return 0;
  return same_endpoint(candidate->role, type, candidate->server, server) ? 1 : 0;
}

int dns_candidate_add(dns_candidate *array, size_t *count, size_t capacity, uint32_t role, const char *type,
                      const char *server) {
  // Each comparison below normalises the present candidate again.
  dns_catalog_batch batch;
  char normalised[DNS_CANDIDATE_SERVER_SIZE], host[256], path[256];
  int port = 0;
  if (!array || !count || !type || !dns_candidate_normalize(role, type, server, normalised, host, &port, path))
    return 0;
  for (size_t i = 0; i < *count; ++i)
    if (dns_candidate_matches(&array[i], type, normalised)) return 1;
  if (*count >= capacity) return 0;
  dns_candidate c;
  c.role = role;
  snprintf(c.type, sizeof c.type, "%s", type);
  snprintf(c.server, sizeof c.server, "%s", normalised);
  if (!dns_candidate_tags(role, type, normalised, c.tag, c.probe_tag)) return 0;
  c.probe_port =
      (role == 0 ? DNS_CANDIDATE_MAIN_PROBE_PORT : DNS_CANDIDATE_BOOTSTRAP_PROBE_PORT) + static_cast<uint32_t>(*count);
  array[(*count)++] = c;
  return 1;
}

int dns_candidate_single(dns_candidate *out, uint32_t role, const char *type, const char *server) {
  if (!out) return 0;
  *out = dns_candidate{};
  size_t count = 0;
  dns_candidate one;
  if (!dns_candidate_add(&one, &count, 1, role, type, server) || count != 1) return 0;
  *out = one;
  return 1;
}

size_t dns_candidates_order_by_catalog(const dns_candidate *candidates, size_t n, uint32_t catalog_role,
                                       const char *protocol, dns_candidate *out, size_t *count, size_t capacity) {
  std::vector<bool> used(n, false);
  size_t refused = 0;
  auto take = [&](size_t i) {
    used[i] = true;
    const dns_candidate &c = candidates[i];
    if (!dns_candidate_add(out, count, capacity, c.role, c.type, c.server)) ++refused;
  };
  const int role = catalog_role == 0 ? DNS_CATALOG_ROLE_MAIN : DNS_CATALOG_ROLE_BOOTSTRAP;
  const size_t entries = dns_catalog_recovery_count(role, protocol);
  char value[DNS_CATALOG_OUT_SIZE];
  for (size_t e = 0; e < entries; ++e) {
    if (!dns_catalog_recovery_server(role, protocol, e, value)) continue;
    for (size_t i = 0; i < n; ++i) {
      if (used[i] || !dns_candidate_matches(&candidates[i], candidates[i].type, value)) continue;
      take(i);
      break;
    }
  }
  for (;;) {
    size_t best = n;
    for (size_t i = 0; i < n; ++i)
      if (!used[i] && (best == n || strcmp(candidates[i].server, candidates[best].server) < 0)) best = i;
    if (best == n) break;
    take(best);
  }
  return refused;
}

size_t dns_candidates_read_list(const dns_candidate_source &source, const char *protocol, const char *list_option,
                                dns_candidate *out, size_t *count, size_t capacity) {
  dns_catalog_batch batch;
  std::string text(kListTextMax, '\0');
  if (kx_uci_get_list("kestrelix", source.section, list_option, text.data(), kListTextMax) != 0) return 0;
  text.resize(strlen(text.c_str()));
  std::vector<dns_candidate> local(DNS_CANDIDATE_LIST_MAX);
  size_t n = 0, start = 0, entries = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (++entries > DNS_CANDIDATE_LIST_MAX) {
      logger_log(LOG_LEVEL_WARN, kModule, "Ignoring %s %s candidates beyond the %d-entry limit", protocol,
                 source.label, static_cast<int>(DNS_CANDIDATE_LIST_MAX));
      break;
    }
    if (!dns_candidate_add(local.data(), &n, DNS_CANDIDATE_LIST_MAX, source.role, protocol, entry.c_str()))
      logger_log(LOG_LEVEL_WARN, kModule, "Ignoring invalid %s candidate %s/%s", source.label, protocol,
                 entry.c_str());
  }
  return dns_candidates_order_by_catalog(local.data(), n, source.role, protocol, out, count, capacity);
}

size_t dns_candidates_read_source(const dns_candidate_source &source, const char *protocol, dns_candidate *out,
                                  size_t capacity) {
  dns_catalog_batch batch;
  size_t count = 0, dropped = 0;
  if (!out) return 0;
  for (size_t i = 0; i < source.protocol_count; ++i)
    if (protocol && strcmp(source.protocols[i], protocol) == 0)
      dropped += dns_candidates_read_list(source, source.protocols[i], source.list_options[i], out, &count, capacity);
  for (size_t i = 0; i < source.protocol_count; ++i)
    if (!protocol || strcmp(source.protocols[i], protocol) != 0)
      dropped += dns_candidates_read_list(source, source.protocols[i], source.list_options[i], out, &count, capacity);
  if (dropped > 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Ignoring %zu %s candidates beyond the %zu-entry total limit", dropped,
               source.label, capacity);
  return count;
}

size_t dns_candidates_expand_bootstrap(const char *protocol, const dns_candidate *plain, size_t n,
                                       dns_candidate *out, size_t capacity) {
  size_t count = 0;
  if (!out) return 0;
  std::vector<const char *> order;
  if (dns_type_index(protocol) >= 0) order.push_back(protocol);
  for (int i = 0; i < DNS_TYPE_COUNT; ++i)
    if (!protocol || strcmp(dns_type_name(i), protocol) != 0) order.push_back(dns_type_name(i));
  char value[DNS_CATALOG_OUT_SIZE];
  for (const char *proto : order) {
    for (size_t i = 0; i < n; ++i) {
      int found = 0;
      if (dns_catalog_resolve_server(DNS_CATALOG_ROLE_BOOTSTRAP, proto, plain[i].server, value, &found))
        dns_candidate_add(out, &count, capacity, 1, proto, value);
      else if (!found && dns_type_is_plain(proto))
        dns_candidate_add(out, &count, capacity, 1, proto, plain[i].server);
    }
  }
  return count;
}

int dns_catalog_candidates(uint32_t role, dns_candidate *out, size_t *count) {
  if (!out || !count) return -1;
  *count = 0;
  const int catalog_role = role == 0 ? DNS_CATALOG_ROLE_MAIN : DNS_CATALOG_ROLE_BOOTSTRAP;
  char value[DNS_CATALOG_OUT_SIZE];
  for (const char *proto : kMainProtocols) {
    const size_t entries = dns_catalog_recovery_count(catalog_role, proto);
    for (size_t i = 0; i < entries; ++i) {
      if (!dns_catalog_recovery_server(catalog_role, proto, i, value)) return -1;
      if (!dns_candidate_add(out, count, DNS_CANDIDATE_MAX, role, proto, value)) return -1;
    }
  }
  return 0;
}

size_t dns_candidates_collect(const dns_candidate_source &source, const char *type, dns_candidate *out,
                              size_t capacity, bool builtin_only) {
  if (!out || !type) return 0;
  if (!builtin_only && dns_candidate_source_enabled(source)) return dns_candidates_read_source(source, type, out, capacity);
  size_t count = 0;
  for (size_t i = 0; i < dns_builtin_server_count(type); ++i)
    dns_candidate_add(out, &count, capacity, source.role, type, dns_builtin_server_at(type, i));
  return count;
}

size_t dns_recovery_main_candidates(const char *type, dns_candidate *out) {
  return dns_candidates_collect(DNS_SOURCE_MAIN_RECOVERY, type, out, DNS_CANDIDATE_MAX, false);
}

size_t dns_recovery_bootstrap_candidates(dns_candidate *out) {
  char type[16];
  dns_bootstrap_type_configured(type);
  if (dns_candidate_source_enabled(DNS_SOURCE_BOOTSTRAP_RECOVERY))
    return dns_candidates_read_source(DNS_SOURCE_BOOTSTRAP_RECOVERY, type, out, DNS_BOOTSTRAP_CANDIDATE_MAX);
  // The built-in addresses, expanded by the bootstrap catalog across the
  // protocols it allows for them, the configured type first.
  dns_candidate plain[std::size(kBootstrapDefaults)];
  size_t n = 0;
  for (const char *server : kBootstrapDefaults) dns_candidate_add(plain, &n, std::size(plain), 1, "udp", server);
  return dns_candidates_expand_bootstrap(type, plain, n, out, DNS_BOOTSTRAP_CANDIDATE_MAX);
}

int dns_recovery_main_candidates_encrypted(const char *type) {
  std::vector<dns_candidate> list(DNS_CANDIDATE_MAX);
  size_t n = dns_recovery_main_candidates(type, list.data());
  for (size_t i = 0; i < n; ++i)
    if (dns_type_is_encrypted(list[i].type)) return 1;
  return 0;
}
