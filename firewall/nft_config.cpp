// The table's layout and the order of the batch. In a live rebuild the table
// is never deleted: chains are replaced, fixed sets flushed and refilled, and
// sets that dnsmasq feeds before and after the cutover keep their addresses.
#include "firewall/nft_config.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/section_utils.h"
#include "core/logger.h"
#include "core/validators.h"
#include "firewall/dnsmasq_managed_files.h"
#include "firewall/endpoint_inventory.h"
#include "firewall/geoip_sets.h"
#include "firewall/nft_global_rules.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_output_rules.h"
#include "firewall/nft_rule_values.h"
#include "firewall/nft_section_rules.h"
#include "firewall/nft_sets.h"
#include "lists/list_names.h"
#include "platform/text_index.h"
#include "platform/unique_dir.h"
#include "platform/unique_file.h"

namespace {
constexpr const char *kModule = "config_nftables";
const char *const T = NFT_TABLE;

constexpr const char *kFixedSets[] = {
    "localv4", "localv6", "common", "interfaces", "wan_interfaces", "kx_wg_endpoints4", "kx_wg_endpoints6",
    "kx_unmarked_proxy_endpoints4", "kx_unmarked_proxy_endpoints6", "kx_tt_endpoints4", "kx_tt_endpoints6",
    "kx_naive_endpoints4", "kx_naive_endpoints6", "bt_bypass", "bt_bypass6", "global_exclude_ip", "global_exclude_ip6",
    "global_exclude_geoip", "global_exclude_geoip6"};

bool is_fixed(const std::string &name) {
  for (const char *f : kFixedSets)
    if (name == f) return true;
  return false;
}

bool contains(const std::vector<std::string> *list, const std::string &name) {
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

// A dnsmasq-fed set of the table.
struct set_decl {
  std::string name, type, flags, timeout;
};

// Its names are looked up for every line of the dnsmasq files it is read
// from: through an index. Without the memory for the index the inventory is
// refused, not read on at a look through its names per line.
struct inventory {
  std::vector<set_decl> sets;
  text_index names;
  bool refused = false;
  std::string_view name_at(uint32_t at) const { return sets[at].name; }
  bool has(const std::string &n) const {
    return names.find(n, static_cast<uint32_t>(sets.size()), [this](uint32_t at) { return name_at(at); }) !=
           text_index::NOT_FOUND;
  }
  void add(const std::string &name, const char *type, const char *flags, const char *timeout) {
    if (name.empty() || has(name)) return;
    sets.push_back({name, type, flags, timeout ? timeout : ""});
    if (names.grew(static_cast<uint32_t>(sets.size()), [this](uint32_t at) { return name_at(at); })) return;
    sets.pop_back();
    refused = true;
  }
  void add_pair(std::string name, bool v6, const char *flags, const char *timeout) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s", name.c_str());
    nft_set_name_sanitize(buf);
    add(buf, "ipv4_addr", flags, timeout);
    if (v6) add(std::string(buf) + "6", "ipv6_addr", flags, timeout);
  }
};

void declare(nft_batch *b, const set_decl &d) {
  if (!d.timeout.empty())
    nft_batch_add(b, "add set inet %s %s { type %s; flags %s; timeout %s; }", T, d.name.c_str(), d.type.c_str(), d.flags.c_str(),
                  d.timeout.c_str());
  else
    nft_batch_add(b, "add set inet %s %s { type %s; flags %s; }", T, d.name.c_str(), d.type.c_str(), d.flags.c_str());
}

void declared_inventory(const config_record *c, const apply_build &build, inventory &inv) {
  for (auto [s, sb] : sections_with_builds(*c, build)) {
    if (!sb.enabled) continue;
    const char *sn = s->uci_name.c_str();
    bool v6 = section_ipv6_enabled(c, s);
    if (!sb.disable_fakeip) {
      // FakeIP sections are steered by the engine's DNS; only sections
      // without FakeIP need dnsmasq-fed sets.
    } else if (s->connection_type != SECTION_TYPE_BLOCK &&
               !(s->connection_type == SECTION_TYPE_VPN && s->interface && !s->interface->empty() &&
                 !is_valid_interface_name(s->interface->c_str()))) {
      char name[128];
      if (!s->community_lists_invert)
        for (const auto &listed : s->community_lists) {
          const char *l = listed.c_str();
          if (!*l) continue;
          build_hashed_name(name, sizeof name, "dns_", sn, l, "community_list", l, "", '_');
          inv.add_pair(name, v6, "dynamic, timeout", "60m");
        }
      if (!s->user_domains.empty()) inv.add_pair(nft_section_set_name("dns_%s_user", sn), v6, "dynamic, timeout", "60m");
      if (s->user_domains_text && !s->user_domains_text->empty())
        inv.add_pair(nft_section_set_name("dns_%s_user_text", sn), v6, "dynamic, timeout", "60m");
      for (auto [arr, key] : {std::pair{&s->user_domain_lists, "user_domain_list"}, std::pair{&s->user_lists, "user_list_mixed"}})
        for (const auto &listed : *arr) {
          const char *l = listed.c_str();
          if (!*l) continue;
          build_hashed_name(name, sizeof name, "dns_", sn, list_name_from_url(l).c_str(), key, l, "", '_');
          inv.add_pair(name, v6, "dynamic, timeout", "60m");
        }
    }
    if (s->connection_type == SECTION_TYPE_BLOCK && s->parental_control) {
      char name[128];
      for (const auto &listed : s->community_lists) {
        const char *l = listed.c_str();
        if (*l) inv.add_pair(pc_dns_set_name_community(name, sn, l), v6, "dynamic, timeout", "2m");
      }
      if (!s->user_domains.empty()) inv.add_pair(nft_section_set_name("pc_dns_%s_user", sn), v6, "dynamic, timeout", "2m");
      for (const auto &listed : s->user_lists) {
        const char *l = listed.c_str();
        if (*l) inv.add_pair(pc_dns_set_name_user_mixed(name, sn, l, list_name_from_url(l).c_str()), v6, "dynamic, timeout", "2m");
      }
    }
  }
  if (nft_global_exclude_mode(c) == 1 && !build.global.excluded_domains.empty())
    inv.add_pair("global_exclude", build.global.ipv6_effective, "interval; auto-merge", nullptr);
}

void scan_dnsmasq_file(const std::string &path, inventory &inv) {
  unique_file f(fopen(path.c_str(), "r"));
  if (!f) return;
  char line[4096];
  static const char kTag[] = "#inet#kestrelix#";
  while (fgets(line, sizeof line, f.get())) {
    for (char *p = strstr(line, kTag); p; p = strstr(p + 1, kTag)) {
      const char *n = p + sizeof kTag - 1;
      size_t len = strspn(n, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_");
      if (len == 0 || len > 127) continue;
      std::string name(n, len);
      bool v6 = p > line && p[-1] == '6';
      if ((!v6 && name == "global_exclude") || (v6 && name == "global_exclude6"))
        inv.add(name, v6 ? "ipv6_addr" : "ipv4_addr", "interval; auto-merge", nullptr);
      else
        inv.add(name, v6 ? "ipv6_addr" : "ipv4_addr", "dynamic, timeout", name.rfind("pc_dns_", 0) == 0 ? "2m" : "60m");
    }
  }
}

int target_inventory(const dnsmasq_export *ex, inventory &inv) {
  if (!ex) return 0;
  if (!ex->stage_dir.empty()) {
    unique_dir d(opendir(ex->stage_dir.c_str()));
    if (!d && errno != ENOENT) return -1;
    if (d) {
      while (dirent *e = readdir(d.get()))
        if (e->d_name[0] != '.' && dnsmasq_conf_is_managed(e->d_name)) scan_dnsmasq_file(ex->stage_dir + "/" + e->d_name, inv);
    }
  }
  for (const auto &name : ex->live_files)
    if (!name.empty() && dnsmasq_conf_is_managed(name.c_str())) scan_dnsmasq_file(ex->live_dir + "/" + name, inv);
  return 0;
}

// A live fixed set is emptied for its new elements; the fingerprint counts
// it as the fresh build's new set.
void fixed_set(nft_batch *b, std::vector<std::string> *live_fixed, const char *name, const char *spec) {
  if (contains(live_fixed, name)) {
    nft_batch_lines script(b, nft_line_use::script);
    nft_batch_add(b, "flush set inet %s %s", T, name);
  }
  nft_batch_lines fresh(b, contains(live_fixed, name) ? nft_line_use::fingerprint : nft_line_use::both);
  nft_batch_add(b, "add set inet %s %s { %s }", T, name, spec);
}

// The fresh build's start: a new, empty table.
void fresh_table(nft_batch *b) {
  nft_batch_add(b, "add table inet %s", T);
  nft_batch_add(b, "delete table inet %s", T);
  nft_batch_add(b, "add table inet %s", T);
}

// The global excluded IPs of the mode in force, each a checked entry.
std::vector<std::string> global_excluded_ips(const config_record *c, int mode) {
  std::vector<std::string> out;
  for (const auto &e : mode == 1 ? c->nft_excluded_ips : c->configured_excluded_ips)
    if (!e.empty()) out.push_back(e);
  if (c->excluded_ips_text) {
    const std::string &t = *c->excluded_ips_text;
    size_t at = 0;
    while ((at = t.find_first_not_of(" \t\r\n,", at)) != std::string::npos) {
      size_t end = t.find_first_of(" \t\r\n,", at);
      if (end == std::string::npos) end = t.size();
      std::string tok = t.substr(at, end - at);
      if (tok[0] != '#') out.push_back(tok);
      at = end;
    }
  }
  return out;
}

int fail(nft_batch_ptr &batch, const char *message) {
  logger_log(LOG_LEVEL_ERR, kModule, "%s", message);
  nft_batch_abort(std::move(batch));
  return -1;
}

int live_rebuild(nft_batch *b, const config_record *c, const inventory &declared, const inventory &target,
                 const nft_generate_lists &lists) {
  auto *deferred = lists.deferred;
  if (deferred) {
    size_t before = deferred->size();
    std::vector<nft_deferred_set_action> kept;
    for (auto &a : *deferred)
      if (contains(lists.dnsmasq_snapshot, a.set) && !target.has(a.set)) kept.push_back({a.set, declared.has(a.set)});
    *deferred = std::move(kept);
    if (deferred->size() != before)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Deferred dnsmasq nft set cleanup: dropped %zu obsolete pending action(s)",
                 before - deferred->size());
  }
  // The names alone: a listing of the table would fetch every element of
  // every set it holds.
  nft_table_names live;
  int exists = nft_table_names_of("inet", T, live);
  if (exists < 0) return -1;
  if (exists == 0) {
    nft_batch_add(b, "add table inet %s", T);
    for (const auto &d : declared.sets) declare(b, d);
    return 0;
  }
  const std::vector<std::string> &chains = live.chains, &sets = live.sets;
  for (const auto &ch : chains) {
    nft_batch_add(b, "flush chain inet %s %s", T, ch.c_str());
    nft_batch_add(b, "delete chain inet %s %s", T, ch.c_str());
  }
  for (const auto &s : sets) {
    if (is_fixed(s)) {
      if (lists.live_fixed_sets && !contains(lists.live_fixed_sets, s)) lists.live_fixed_sets->push_back(s);
      continue;
    }
    bool d = declared.has(s), snap = contains(lists.dnsmasq_snapshot, s), t = target.has(s);
    if (!snap)
      nft_batch_add(b, d ? "flush set inet %s %s" : "delete set inet %s %s", T, s.c_str());
    else if (!t && deferred)
      config_nftables_deferred_action_add(*deferred, s, d);
  }
  for (const auto &d : declared.sets)
    if (std::find(sets.begin(), sets.end(), d.name) == sets.end()) declare(b, d);
  return 0;
}

}  // namespace

void config_nftables_deferred_action_add(std::vector<nft_deferred_set_action> &actions, const std::string &set, bool flush) {
  for (auto &a : actions)
    if (a.set == set) {
      a.flush = flush;
      return;
    }
  actions.push_back({set.substr(0, 127), flush});
}

namespace {

// The sets every table has: local ranges, interfaces, the helpers' endpoints and the BitTorrent bypass.
void declare_fixed_sets(nft_batch *bp, std::vector<std::string> *lf, const config_record *c, const apply_build &build) {
  bool v6 = build.global.ipv6_effective;
  fixed_set(bp, lf, "localv4", "type ipv4_addr; flags interval; auto-merge;");
  if (v6) fixed_set(bp, lf, "localv6", "type ipv6_addr; flags interval; auto-merge;");
  fixed_set(bp, lf, "common", "type ipv4_addr; flags interval; auto-merge;");
  fixed_set(bp, lf, "interfaces", "type ifname;");
  fixed_set(bp, lf, "wan_interfaces", "type ifname;");
  for (const char *kind : {"wg", "unmarked_proxy", "tt", "naive"}) {
    std::string n = std::string("kx_") + kind + "_endpoints";
    fixed_set(bp, lf, (n + "4").c_str(), "type ipv4_addr;");
    fixed_set(bp, lf, (n + "6").c_str(), "type ipv6_addr;");
  }
  if (c->exclude_bittorrent) {
    fixed_set(bp, lf, "bt_bypass", "type ipv4_addr . inet_service; flags dynamic, timeout; timeout 60s; size 65536;");
    if (v6) fixed_set(bp, lf, "bt_bypass6", "type ipv6_addr . inet_service; flags dynamic, timeout; timeout 60s; size 65536;");
  }
}

// The global exclusion set with the excluded addresses of its mode.
void add_global_exclude_set(nft_batch *bp, std::vector<std::string> *lf, const config_record *c, const apply_build &build,
                            int mode) {
  bool v6 = build.global.ipv6_effective;
  fixed_set(bp, lf, "global_exclude_ip", "type ipv4_addr; flags interval; auto-merge;");
  if (v6) fixed_set(bp, lf, "global_exclude_ip6", "type ipv6_addr; flags interval; auto-merge;");
  std::vector<std::string> ips = global_excluded_ips(c, mode);
  // The elements go over the bulk element path behind the script, like every
  // other address list that may run long.
  nft_interval_collector elements4(false), elements6(true);
  for (const auto &e : ips) {
    int fam = nft_entry_family(e.c_str());
    nft_interval i;
    if (fam == 0 || !nft_interval_parse(e, fam == 6, i)) {
      logger_log(LOG_LEVEL_WARN, kModule, "Invalid IP in global excluded IPs: %s, skipping", e.c_str());
      continue;
    }
    if (fam == 6 && !v6) continue;
    (fam == 4 ? elements4 : elements6).add(i);
  }
  nft_batch_add_intervals(bp, "global_exclude_ip", elements4.take_merged());
  if (v6) nft_batch_add_intervals(bp, "global_exclude_ip6", elements6.take_merged());
  if (!ips.empty())
    logger_log(LOG_LEVEL_DEBUG, kModule, "Global exclude nftset: added %d IPs (%s mode)", static_cast<int>(ips.size()),
               mode == 1 ? "nftset" : "route");
}

// The source interfaces, and the WAN interfaces when the router's own traffic is proxied (which the
// output rules need again: returned, empty when none was found).
json_ptr add_interface_elements(nft_batch *bp, const config_record *c) {
  for (const auto &name : c->source_network_interfaces) nft_add_interface_element(bp, "interfaces", name.c_str());
  json_ptr wan;
  if (c->proxy_router_traffic) {
    if (nft_wan_interfaces_from_default_routes(wan) > 0) {
      for (size_t i = 0; i < json_object_array_length(wan.get()); i++)
        nft_add_interface_element(bp, "wan_interfaces", json_object_get_string(json_object_array_get_idx(wan.get(), i)));
    } else {
      wan.reset();
    }
  }
  return wan;
}

void declare_local_ranges_and_chains(nft_batch *bp, const config_record *c, const apply_build &build) {
  bool v6 = build.global.ipv6_effective;
  if (c->exclude_local_subnets)
    nft_batch_add(bp, "add element inet %s localv4 { 0.0.0.0/8, 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, "
                      "192.168.0.0/16, 224.0.0.0/4, 240.0.0.0/4 }", T);
  if (v6) nft_batch_add(bp, "add element inet %s localv6 { ::1, fe80::/10, fc00::/7, ff00::/8 }", T);
  nft_batch_add(bp, "add chain inet %s mangle { type filter hook prerouting priority -150; }", T);
  nft_batch_add(bp, "add chain inet %s mangle_output { type route hook output priority -150; }", T);
  nft_batch_add(bp, "add chain inet %s proxy { type filter hook prerouting priority -100; }", T);
  if (c->dns_hijack) nft_batch_add(bp, "add chain inet %s dns_hijack { type nat hook prerouting priority dstnat; }", T);
  if (c->block_dot_doq) nft_batch_add(bp, "add chain inet %s dns_853_block { type filter hook prerouting priority -151; }", T);
}

}  // namespace

int nft_config_generate(const config_record *c, apply_build &build, const dnsmasq_export *ex, int rebuild_mode, const nft_generate_lists &lists,
                        nft_batch_ptr &out, geoip_set_plan *plan_out) {
  out.reset();
  geoip_set_plan geoip;
  if (config_nftables_plan_geoip_sets(build, rebuild_mode == 1, geoip) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to prepare reusable GeoIP nft sets");
    return -1;
  }
  if (plan_out) *plan_out = geoip;
  if (!endpoint_snapshot_pending().valid && config_nftables_prepare_endpoint_resolution_cache(c, build) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to prepare endpoint sets for nft batch");
    return -1;
  }
  inventory declared, target;
  declared_inventory(c, build, declared);
  if (declared.refused) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to build declared dnsmasq set inventory");
    return -1;
  }
  if (target_inventory(ex, target) != 0 || target.refused) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to build target dnsmasq runtime inventory");
    return -1;
  }
  nft_batch_ptr b = nft_batch_begin();
  if (!b) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to start nft batch");
    return -1;
  }
  // The sets' elements stay out of the batch; their content enters its
  // fingerprint through these hashes.
  if (nft_batch_add(b.get(), "# kestrelix GeoIP content ipv4=%016lx ipv6=%016lx", static_cast<unsigned long>(geoip.entry[0].wanted ? geoip.entry[0].hash : 0),
                    static_cast<unsigned long>(geoip.entry[1].wanted ? geoip.entry[1].hash : 0)) != 0)
    return fail(b, "Failed to record GeoIP content in nft batch hash");
  // A live rebuild's own steps stay out of the fingerprint, which counts
  // the fresh build's lines in their place: the fingerprint names the table
  // built, whichever way.
  bool live = rebuild_mode == 1;
  nft_batch *bp = b.get();
  const nft_line_use fresh_lines = live ? nft_line_use::fingerprint : nft_line_use::both;
  {
    nft_batch_lines fresh(bp, fresh_lines);
    fresh_table(bp);
  }
  if (live) {
    int rc;
    {
      nft_batch_lines script(bp, nft_line_use::script);
      rc = live_rebuild(bp, c, declared, target, lists);
    }
    if (rc != 0) return fail(b, "Failed to queue dnsmasq-backed nft set preservation");
  }
  std::vector<std::string> *lf = lists.live_fixed_sets;
  declare_fixed_sets(bp, lf, c, build);
  {
    nft_batch_lines fresh(bp, fresh_lines);
    for (const auto &d : declared.sets) declare(bp, d);
  }
  int mode = nft_global_exclude_mode(c);
  if (mode != 0) add_global_exclude_set(bp, lf, c, build, mode);
  for (const auto &e : geoip.entry) {
    // A fresh build creates every wanted set.
    geoip_set_entry created = e;
    created.action = e.wanted ? GEOIP_CREATE : GEOIP_NONE;
    nft_batch_lines fresh(bp, fresh_lines);
    config_nftables_geoip_set_declare(bp, created);
    if (!live) continue;
    nft_batch_lines script(bp, nft_line_use::script);
    config_nftables_geoip_set_declare(bp, e);
  }
  if (!build.global.excluded_geoip_cidrs.empty())
    logger_log(LOG_LEVEL_DEBUG, kModule, "Global exclude GeoIP nftset plan: ipv4=%zu (%d), ipv6=%zu (%d)",
               static_cast<size_t>(geoip.entry[0].count), geoip.entry[0].action, static_cast<size_t>(geoip.entry[1].count),
               geoip.entry[1].action);
  json_ptr wan = add_interface_elements(bp, c);
  declare_local_ranges_and_chains(bp, c, build);
  if (nft_endpoint_sets_populate(bp, nullptr) != 0) return fail(b, "Failed to populate endpoint nft sets");
  nft_global_rules_head(bp, c, build, &geoip);
  if (nft_config_section_rules(bp, c, build, live) != 0) return fail(b, "Failed to build parental-control/user-list nft rules");
  nft_global_rules_catchall(bp, c, build);
  nft_config_output_rules(bp, c, build, wan.get(), live, &geoip);
  nft_global_rules_proxy(bp, c, build);
  if (c->dns_hijack) nft_global_rules_dns_hijack(bp, c, build);
  out = std::move(b);
  return 0;
}
