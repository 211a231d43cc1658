// Endpoint inventory, snapshots and endpoint sets (see endpoint_inventory.h).
#include "firewall/endpoint_inventory.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/interface_control.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "core/worker_thread.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_sets.h"
#include "platform/process_wide.h"
#include "platform/seeded_hash.h"
#include "proxy/proxy_config.h"

namespace {
constexpr const char *kModule = "config_nftables";
constexpr size_t kMaxResolvers = 32;

// The unit's state: the snapshots of endpoint addresses an apply prepares and
// the live sets hold, and the bootstrap hook the daemon installs at start-up.
// The config apply lock serialises every reader and writer.
struct endpoint_state {
  endpoint_snapshot pending, applied;
  endpoint_bootstrap_section_fn bootstrap_section;
};

endpoint_state &state() { return process_wide<endpoint_state>(); }

std::string trim(std::string s, const char *blanks = " \t") {
  size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(blanks);
  return s.substr(a, b - a + 1);
}

// The canonical text of an IP literal; empty for anything else.
std::string canonical_ip(const std::string &text) {
  unsigned char raw[16];
  char out[INET6_ADDRSTRLEN];
  int fam = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (inet_pton(fam, text.c_str(), raw) != 1 || !inet_ntop(fam, raw, out, sizeof out)) return "";
  return out;
}

bool host_chars_only(const std::string &v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; });
}

struct build_ctx {
  const config_record *c;
  endpoint_inventory *inv;
  bool failed = false;
};

bool excluded(const config_record *c, const std::string &host) {
  return c->exclude_nft_endpoint && csv_list_contains(c->exclude_nft_endpoint->c_str(), host.c_str());
}

int wg_section_cb(const char *name, const char *, void *user) {
  auto *b = static_cast<build_ctx *>(user);
  std::string v;
  if (kx_uci_get("network", name, "endpoint_host", v) != 0) return 0;
  v = trim(v);
  if (v.empty() || excluded(b->c, v)) return 0;
  unsigned bits = ENDPOINT_BYPASS;
  if (!canonical_ip(v).empty() || host_chars_only(v)) bits |= ENDPOINT_WG;
  if (endpoint_inventory_add(b->inv, v.c_str(), name, bits) != 0) {
    b->failed = true;
    return 1;
  }
  return 0;
}

int add_server(build_ctx &b, const section_record *s, const std::string &server, unsigned base, bool naive_included, bool naive) {
  if (server.empty() || excluded(b.c, server)) return 0;
  unsigned bits = base;
  if (!s->desync_bypass) bits |= ENDPOINT_UNMARKED_PROXY;
  if (naive_included && naive) bits |= ENDPOINT_NAIVE;
  if (bits == 0) return 0;
  return endpoint_inventory_add(b.inv, server.c_str(), s->uci_name.c_str(), bits);
}

int add_section(build_ctx &b, const section_record *s, const section_build &build, unsigned base, bool extras) {
  if (!build.enabled) return 0;
  if (s->server && add_server(b, s, *s->server, base, extras, false) != 0) return -1;
  std::vector<const ProxyConfig *> proxies;
  for (const auto &p : build.parsed_proxies) proxies.push_back(p.get());
  proxies.push_back(build.main_proxy_record.get());
  proxies.push_back(build.chain_proxy_record.get());
  for (const auto &p : build.failover_proxy_records) proxies.push_back(p.get());
  for (const ProxyConfig *p : proxies)
    if (p && add_server(b, s, p->server, base, extras, p->type == PROXY_TYPE_NAIVE) != 0) return -1;
  if (!extras) return 0;
  for (const auto &address : s->tt.tt_addresses) {
    const char *e = address.c_str();
    char host[256] = "";
    int port = 443;
    bool ok = e && *e && parse_host_port(e, host, sizeof host, &port);
    if (!ok && e && *e) {
      // Without a port: the host alone, or a bracketed address.
      std::string t(e);
      if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
      if (t.find(':') == std::string::npos || !canonical_ip(t).empty()) {
        snprintf(host, sizeof host, "%s", t.c_str());
        ok = host[0] != '\0';
      }
    }
    if (!ok) {
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: invalid TrustTunnel endpoint: %s", s->uci_name.empty() ? "(unknown)" : s->uci_name.c_str(),
                 e ? e : "(null)");
      continue;
    }
    if (excluded(b.c, host)) continue;
    unsigned bits = base | ENDPOINT_TT | (s->desync_bypass ? 0u : static_cast<unsigned>(ENDPOINT_UNMARKED_PROXY));
    if (endpoint_inventory_add(b.inv, host, s->uci_name.c_str(), bits) != 0) return -1;
  }
  return 0;
}

void release_inventory(endpoint_inventory *inv) { delete inv; }

void resolve_one(endpoint_inventory_entry &e) { endpoint_inventory_resolve_host(e.endpoint.c_str(), &e); }

// Appends the non-empty values `out` does not hold yet, in first-seen order.
// The set keeps that linear: a large router lists thousands of endpoints.
class unique_appender {
 public:
  explicit unique_appender(std::vector<std::string> &out) : out_(out), seen_(out.begin(), out.end()) {}
  void add(const std::string &v) {
    if (!v.empty() && seen_.insert(v).second) out_.push_back(v);
  }

 private:
  std::vector<std::string> &out_;
  std::unordered_set<std::string, seeded_text_hash, std::equal_to<>> seen_;
};

constexpr const char *kSets[4][2] = {{"kx_wg_endpoints4", "kx_wg_endpoints6"},
                                     {"kx_unmarked_proxy_endpoints4", "kx_unmarked_proxy_endpoints6"},
                                     {"kx_tt_endpoints4", "kx_tt_endpoints6"},
                                     {"kx_naive_endpoints4", "kx_naive_endpoints6"}};

const std::vector<std::string> &list_of(const endpoint_snapshot &s, int i) {
  return i == 0 ? s.wg : i == 1 ? s.unmarked_proxy : i == 2 ? s.tt : s.naive;
}

}  // namespace

bool csv_list_contains(const char *list, const char *candidate) {
  if (!list || !candidate) return false;
  std::string cand = trim(candidate, " \t");
  while (!cand.empty() && cand.back() == '.') cand.pop_back();
  if (cand.empty()) return false;
  std::string all(list);
  size_t at = 0;
  while (at <= all.size()) {
    size_t comma = all.find(',', at);
    std::string item = trim(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    at = comma == std::string::npos ? all.size() + 1 : comma + 1;
    if (item.empty()) continue;
    if (item[0] == '[') {
      size_t close = item.find(']');
      if (close == std::string::npos) continue;
      std::string rest = item.substr(close + 1);
      if (!rest.empty() && !(rest[0] == ':' && rest.size() > 1 && std::all_of(rest.begin() + 1, rest.end(), ::isdigit))) continue;
      item = item.substr(1, close - 1);
    } else if (std::count(item.begin(), item.end(), ':') == 1) {
      size_t colon = item.find(':');
      std::string port = item.substr(colon + 1);
      if (!port.empty() && std::all_of(port.begin(), port.end(), ::isdigit)) item.resize(colon);
    }
    while (!item.empty() && item.back() == '.') item.pop_back();
    if (!item.empty() && strcasecmp(item.c_str(), cand.c_str()) == 0) return true;
  }
  return false;
}

int endpoint_inventory_add(endpoint_inventory *inv, const char *endpoint, const char *section, unsigned bits) {
  if (!inv || !endpoint || bits == 0) return -1;
  std::string t = trim(endpoint);
  if (t.empty() || t.size() > 255) return -1;
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  std::string ip = canonical_ip(t);
  if (ip.empty()) std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  else t = ip;
  inv->sources++;
  const auto endpoint_at = [inv](uint32_t at) { return std::string_view(inv->entries[at].endpoint); };
  const uint32_t known = inv->by_endpoint.find(t, static_cast<uint32_t>(inv->entries.size()), endpoint_at);
  if (known != text_index::NOT_FOUND) {
    inv->entries[known].categories |= bits;
    return 0;
  }
  endpoint_inventory_entry e;
  e.endpoint = t;
  e.categories = bits;
  if (!ip.empty()) {
    e.resolved = true;
    (ip.find(':') != std::string::npos ? e.has_ipv6 : e.has_ipv4) = true;
    (ip.find(':') != std::string::npos ? e.ipv6 : e.ipv4) = ip;
  } else {
    e.is_host = true;
    if (section) e.section = section;
  }
  inv->entries.push_back(std::move(e));
  if (inv->by_endpoint.grew(static_cast<uint32_t>(inv->entries.size()), endpoint_at)) return 0;
  inv->entries.pop_back();
  inv->sources--;
  return -1;
}

int endpoint_inventory_pick_addresses(const addrinfo *list, endpoint_inventory_entry *entry) {
  if (!list || !entry) return -1;
  char text[INET6_ADDRSTRLEN];
  for (const addrinfo *a = list; a; a = a->ai_next) {
    if (!a->ai_addr) continue;
    if (a->ai_family == AF_INET && !entry->has_ipv4 &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr, text, sizeof text)) {
      entry->ipv4 = text;
      entry->has_ipv4 = true;
    } else if (a->ai_family == AF_INET6 && !entry->has_ipv6 &&
               inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr, text, sizeof text)) {
      entry->ipv6 = text;
      entry->has_ipv6 = true;
    }
  }
  entry->resolved = entry->has_ipv4 || entry->has_ipv6;
  return 0;
}

int endpoint_inventory_resolve_host(const char *host, endpoint_inventory_entry *entry) {
  if (!host || !host[0] || !entry) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return -1;
  endpoint_inventory_pick_addresses(res, entry);
  freeaddrinfo(res);
  return entry->resolved ? 0 : -1;
}

int endpoint_inventory_resolve_all(endpoint_inventory *inv) {
  if (!inv) return -1;
  std::vector<size_t> hosts;
  for (size_t i = 0; i < inv->entries.size(); i++)
    if (inv->entries[i].is_host && !inv->entries[i].resolved) hosts.push_back(i);
  if (hosts.empty()) return 0;
  std::mutex m;
  size_t cursor = 0;
  auto worker = [&] {
    for (;;) {
      size_t idx;
      {
        std::lock_guard<std::mutex> g(m);
        if (cursor >= hosts.size()) return;
        idx = hosts[cursor++];
      }
      resolve_one(inv->entries[idx]);
    }
  };
  std::vector<joinable_thread> threads;
  for (size_t i = 1; i < std::min(hosts.size(), kMaxResolvers); i++) {
    if (threads.emplace_back().start(worker) != 0) {
      threads.pop_back();
      break;  // fewer resolvers; the calling thread still runs
    }
  }
  worker();
  for (auto &t : threads) t.join();
  for (size_t i : hosts) {
    const auto &e = inv->entries[i];
    if (e.resolved) continue;
    if (!e.section.empty())
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to resolve endpoint %s: DNS returned no IPv4 or IPv6 address", e.section.c_str(),
                 e.endpoint.c_str());
    else
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to resolve endpoint %s: DNS returned no IPv4 or IPv6 address", e.endpoint.c_str());
  }
  return 0;
}

void endpoint_inventory_collect_addresses(const endpoint_inventory *inv, unsigned mask, std::vector<std::string> &out) {
  if (!inv) return;
  unique_appender unique(out);
  for (const auto &e : inv->entries) {
    if (!(e.categories & mask)) continue;
    if (e.has_ipv4) unique.add(e.ipv4);
    if (e.has_ipv6) unique.add(e.ipv6);
  }
}

size_t endpoint_inventory_count(const endpoint_inventory *inv, unsigned mask) {
  return inv ? std::count_if(inv->entries.begin(), inv->entries.end(), [&](const auto &e) { return (e.categories & mask) != 0; }) : 0;
}

size_t endpoint_inventory_resolved_count(const endpoint_inventory *inv) {
  return inv ? std::count_if(inv->entries.begin(), inv->entries.end(),
                             [](const auto &e) { return (e.categories & ENDPOINT_SET_MASK) && e.resolved; })
             : 0;
}

void endpoint_inventory_vpn_hostnames(const endpoint_inventory *inv, std::vector<std::string> &out) {
  if (!inv) return;
  unique_appender unique(out);
  for (const auto &e : inv->entries)
    if (e.is_host && (e.categories & ENDPOINT_BYPASS)) unique.add(e.endpoint);
}

void endpoint_inventory_free(endpoint_inventory *inv) { delete inv; }

void endpoint_inventory_install_bootstrap_section(endpoint_bootstrap_section_fn fn) { state().bootstrap_section = std::move(fn); }

int endpoint_inventory_build(const config_record *c, apply_build &build) {
  if (!c) return -1;
  if (build.endpoint_inventory) return 0;
  std::unique_ptr<endpoint_inventory> inv(new endpoint_inventory());
  build_ctx b{c, inv.get()};
  for (const char *prefix : {"wireguard_", "amneziawg_"}) {
    kx_uci_foreach_section_prefix("network", prefix, wg_section_cb, &b);
    if (b.failed) return -1;
  }
  for (auto [s, sb] : sections_with_builds(*c, build))
    if (add_section(b, s, sb, ENDPOINT_BYPASS, true) != 0) return -1;
  // The bootstrap runtime's own way out: its servers join only the sets
  // their section's options call for, never the engine's bypass.
  if (state().bootstrap_section)
    if (std::shared_ptr<const standalone_section> bs = state().bootstrap_section();
        bs && add_section(b, bs->section.get(), bs->build, 0, false) != 0)
      return -1;
  if (endpoint_inventory_resolve_all(inv.get()) != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Prepared endpoint inventory: sources=%zu unique=%zu resolved=%zu/%zu", inv->sources, inv->entries.size(),
             endpoint_inventory_resolved_count(inv.get()), endpoint_inventory_count(inv.get(), ENDPOINT_SET_MASK));
  // The apply keeps its inventory: built once however often the
  // configuration is rendered, released with the build.
  build.endpoint_inventory = endpoint_inventory_ptr(inv.release(), {release_inventory});
  return 0;
}

endpoint_snapshot &endpoint_snapshot_pending() { return state().pending; }
endpoint_snapshot &endpoint_snapshot_applied() { return state().applied; }

int endpoint_snapshot_copy(endpoint_snapshot &dst, const endpoint_snapshot &src) {
  if (!src.valid) return -1;
  endpoint_snapshot copy = src;
  copy.valid = true;
  dst = std::move(copy);
  return 0;
}

int endpoint_snapshot_merge(endpoint_snapshot &dst, const endpoint_snapshot &pending, const endpoint_snapshot &applied) {
  if (!pending.valid || !applied.valid) return -1;
  endpoint_snapshot m = pending;
  for (auto [to, from] : {std::pair{&m.wg, &applied.wg}, {&m.unmarked_proxy, &applied.unmarked_proxy}, {&m.tt, &applied.tt}, {&m.naive, &applied.naive}}) {
    unique_appender unique(*to);
    for (const auto &a : *from) unique.add(a);
  }
  m.valid = true;
  dst = std::move(m);
  return 0;
}

void endpoint_snapshot_clear(endpoint_snapshot &s) { s = {}; }
void endpoint_snapshot_discard_pending() { endpoint_snapshot_clear(state().pending); }

int config_nftables_prepare_endpoint_resolution_cache(const config_record *c, apply_build &build) {
  if (endpoint_inventory_build(c, build) != 0) return -1;
  const endpoint_inventory *inv = build.endpoint_inventory.get();
  endpoint_snapshot s;
  endpoint_inventory_collect_addresses(inv, ENDPOINT_WG, s.wg);
  endpoint_inventory_collect_addresses(inv, ENDPOINT_UNMARKED_PROXY, s.unmarked_proxy);
  endpoint_inventory_collect_addresses(inv, ENDPOINT_TT, s.tt);
  endpoint_inventory_collect_addresses(inv, ENDPOINT_NAIVE, s.naive);
  size_t resolved = endpoint_inventory_resolved_count(inv), total = endpoint_inventory_count(inv, ENDPOINT_SET_MASK);
  s.complete = resolved >= total;
  if (!s.complete)
    logger_log(LOG_LEVEL_WARN, kModule,
               state().applied.valid ? "Endpoint snapshot partial: resolved %d of %d endpoint hosts; applying resolved addresses and retaining live endpoint addresses"
                               : "Endpoint snapshot partial: resolved %d of %d endpoint hosts; unresolved endpoints are omitted until a later rebuild",
               static_cast<int>(resolved), static_cast<int>(total));
  s.valid = true;
  state().pending = std::move(s);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Prepared endpoint exclusion cache before cutover: wg=%d unmarked_proxy=%d tt=%d naive=%d hosts=%d/%d",
             static_cast<int>(state().pending.wg.size()), static_cast<int>(state().pending.unmarked_proxy.size()), static_cast<int>(state().pending.tt.size()),
             static_cast<int>(state().pending.naive.size()), static_cast<int>(resolved), static_cast<int>(total));
  return 0;
}

int nft_endpoint_sets_populate(nft_batch *b, const endpoint_snapshot *applied) {
  if (!b || !state().pending.valid) return -1;
  for (int i = 0; i < 4; i++) {
    // One statement per set, each address once.
    std::unordered_set<std::string, seeded_text_hash, std::equal_to<>> seen;
    std::string elements[2];  // IPv4, IPv6
    std::vector<const std::vector<std::string> *> sources{&list_of(state().pending, i)};
    if (applied && applied->valid) sources.push_back(&list_of(*applied, i));
    for (const auto *src : sources)
      for (const auto &a : *src) {
        bool v4 = is_valid_ipv4(a), v6 = !v4 && is_valid_ipv6(a);
        if ((!v4 && !v6) || !seen.insert(a).second) continue;
        std::string &e = elements[v4 ? 0 : 1];
        e += e.empty() ? "" : ", ";
        e += a;
      }
    for (int f = 0; f < 2; f++)
      if (!elements[f].empty()) nft_batch_add(b, "add element inet %s %s { %s }", NFT_TABLE, kSets[i][f], elements[f].c_str());
  }
  return b->error ? -1 : 0;
}

int config_nftables_refresh_endpoint_sets(bool refresh_only) {
  if (!state().pending.valid) return -1;
  bool retain = state().applied.valid && (refresh_only || !state().pending.complete);
  for (const auto &pair : kSets)
    for (const char *set : pair) {
      int exists = nft_set_exists(NFT_TABLE, set);
      if (exists != 1) {
        if (exists == 0) logger_log(LOG_LEVEL_ERR, kModule, "Runtime endpoint set is missing: %s", set);
        return -1;
      }
    }
  nft_batch_ptr b = nft_batch_begin();
  if (!b) return -1;
  for (const auto &pair : kSets)
    for (const char *set : pair) nft_batch_add(b.get(), "flush set inet %s %s", NFT_TABLE, set);
  if (nft_endpoint_sets_populate(b.get(), retain ? &state().applied : nullptr) != 0) {
    nft_batch_abort(std::move(b));
    return -1;
  }
  if (nft_batch_apply(std::move(b)) != 0) {
    // The live sets keep what they held: so does the applied snapshot.
    return -1;
  }
  if (refresh_only) return 0;
  int rc = retain ? endpoint_snapshot_merge(state().applied, state().pending, state().applied) : endpoint_snapshot_copy(state().applied, state().pending);
  if (rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to remember applied endpoint set snapshot");
    endpoint_snapshot_clear(state().applied);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Runtime endpoint sets %s", retain ? "expanded with live endpoints" : "finalized after sing-box cutover");
  return 0;
}
