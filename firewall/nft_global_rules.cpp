// Every address entry is checked for its family before it enters a rule; a
// bad one is skipped with a warning and never fails the table.
#include "firewall/geoip_sets.h"
#include "firewall/nft_global_rules.h"

#include <json-c/json.h>

#include "config/section_utils.h"
#include "core/logger.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_rule_values.h"
#include "firewall/ruleset_items.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "lists/list_converter.h"
#include "lists/list_names.h"
#include "lists/ruleset_files.h"

namespace {
constexpr const char *kModule = "config_nftables";
const char *const T = NFT_TABLE;


bool conntrack_on(const config_record *c) { return !c->disable_output_conntrack_rules; }

bool dscp_section(const section_record *s, const section_build &build) {
  return build.enabled && s->dscp_enabled && s->dscp_value > 0 && build.tproxy_port > 0;
}

void mark_pair(nft_batch *b, const char *prefix, uint32_t mark) {
  for (const char *proto : {"tcp", "udp"})
    nft_batch_add(b, "add rule inet %s %s meta l4proto %s meta mark set 0x%x counter", T, prefix, proto, mark);
}

// Whether a mixed list of the section holds domain rules: its rule-set JSON
// says so, else the JSON of its compiled rule set, decompiled for the
// question. A rule set that cannot be decompiled counts as holding them:
// a needless bypass costs less than clients the engine's DNS never sees.
bool mixed_list_has_domain_rules(const section_record *s, const std::string &ref) {
  bool local = ref[0] == '/';
  std::string json;
  pc_mixed_list_json_path(s->uci_name.c_str(), ref.c_str(), json);
  if (ruleset_json_has_domain_rules(json.c_str())) return true;
  std::string srs;
  if (local) {
    if (text_ends_with(ref.c_str(), ".srs")) srs = ref;
  } else if (lists_ruleset_live_path(build_list_tag("remote-mixed", s->uci_name.c_str(), ref.c_str()).c_str(), srs) != 0 ||
             !text_ends_with(srs.c_str(), ".srs")) {
    srs.clear();
  }
  if (srs.empty()) return false;
  if (lists_publish_json_sidecar(srs.c_str(), json.c_str()) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Section %s: failed to decompile mixed SRS for list_source_ips domain detection, enabling DNS bypass conservatively: %s",
               s->uci_name.c_str(), srs.c_str());
    return true;
  }
  return ruleset_json_has_domain_rules(json.c_str()) == 1;
}

// Whether the section steers by domain: its sources then ask the engine's
// DNS, which knows those domains, instead of dnsmasq.
bool has_domain_rules(const section_record *s) {
  if (!s->community_lists.empty() || !s->user_domains.empty() || !s->user_domain_lists.empty()) return true;
  if (s->user_domains_text && !s->user_domains_text->empty()) return true;
  for (const std::string &ref : s->user_lists)
    if (mixed_list_has_domain_rules(s, ref)) return true;
  return s->has_domain_list_refs;
}
}  // namespace

void nft_global_rules_head(nft_batch *b, const config_record *c, const apply_build &build, const geoip_set_plan *geoip) {
  bool v6 = build.global.ipv6_effective;
  nft_batch_add(b, "add rule inet %s mangle ct status dnat counter accept", T);
  if (c->exclude_local_subnets) nft_batch_add(b, "add rule inet %s mangle ip daddr @localv4 counter return", T);
  if (v6) nft_batch_add(b, "add rule inet %s mangle ip6 daddr @localv6 counter return", T);
  if (c->exclude_ipsec) {
    nft_batch_add(b, "add rule inet %s mangle iifname @interfaces ip daddr != 198.18.0.0/15 udp dport { 500, 4500 } counter return", T);
    if (v6)
      nft_batch_add(b, "add rule inet %s mangle iifname @interfaces ip6 daddr != 2001:2::/48 udp dport { 500, 4500 } counter return", T);
  }
  config_nftables_geoip_return_rules(b, geoip, "mangle");
  int mode = nft_global_exclude_mode(c);
  if (mode == 1) {
    nft_batch_add(b, "add rule inet %s mangle ip daddr @%s counter return", T, "global_exclude_ip");
    if (v6) nft_batch_add(b, "add rule inet %s mangle ip6 daddr @%s counter return", T, "global_exclude_ip6");
    if (!build.global.excluded_domains.empty()) {
      nft_batch_add(b, "add rule inet %s mangle ip daddr @%s counter return", T, "global_exclude");
      if (v6) nft_batch_add(b, "add rule inet %s mangle ip6 daddr @%s6 counter return", T, "global_exclude");
    }
  } else if (mode == 2) {
    for (int fam = 4; fam <= (v6 ? 6 : 4); fam += 2) {
      const char *ip = fam == 4 ? "ip" : "ip6";
      const char *set = fam == 4 ? "global_exclude_ip" : "global_exclude_ip6";
      if (conntrack_on(c))
        nft_batch_add(b, "add rule inet %s mangle iifname @interfaces ct state new %s daddr @%s ct mark set ct mark or 0x%x counter",
                      T, ip, set, c->ctmark_dns);
      for (const char *proto : {"tcp", "udp"})
        nft_batch_add(b, "add rule inet %s mangle iifname @interfaces %s daddr @%s meta l4proto %s meta mark set 0x%x counter", T,
                      ip, set, proto, c->tproxy_mark);
    }
  }
  if (c->exclude_ntp) nft_batch_add(b, "add rule inet %s mangle udp dport 123 counter return", T);
  uint32_t desync = 0;
  if (nft_desync_mark(c, &desync)) nft_batch_add(b, "add rule inet %s mangle meta mark 0x%x counter return", T, desync);
  nft_batch_add(b, "add rule inet %s mangle meta mark 0x%x counter return", T, c->direct_mark);
  nft_batch_add(b, "add rule inet %s mangle meta l4proto { tcp, udp } th dport 53 counter return", T);
  const config_list &src = c->global_excluded_src_ips;
  for (const auto &entry : src) {
    const char *e = entry.c_str();
    int fam = nft_entry_family(e);
    if (fam == 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "Invalid IP in global_excluded_src_ips: %s, skipping", e ? e : "");
      continue;
    }
    nft_batch_add(b, "add rule inet %s mangle %s saddr %s counter return", T, fam == 4 ? "ip" : "ip6", e);
  }
  if (c->block_dot_doq) {
    for (const auto &entry : src) {
      const char *e = entry.c_str();
      if (!e || !*e) continue;
      int fam = nft_entry_family(e);
      if (fam == 0) {
        logger_log(LOG_LEVEL_WARN, kModule, "Invalid IP in global_excluded_src_ips: %s, skipping DoT/DoQ exclusion", e);
        continue;
      }
      nft_batch_add(b, "add rule inet %s dns_853_block iifname @interfaces %s saddr %s counter return", T,
                    fam == 4 ? "ip" : "ip6", e);
    }
    nft_batch_add(b, "add rule inet %s dns_853_block iifname @interfaces meta l4proto { tcp, udp } th dport 853 counter reject", T);
  }
  for (auto [s, sb] : sections_with_builds(*c, build)) {
    if (!dscp_section(s, sb)) continue;
    nft_batch_add(b, "add rule inet %s mangle iifname @interfaces meta l4proto { tcp, udp } ip dscp %d meta mark set 0x%x counter", T,
                  s->dscp_value, c->tproxy_mark);
    if (section_ipv6_enabled(c, s))
      nft_batch_add(b, "add rule inet %s mangle iifname @interfaces meta l4proto { tcp, udp } ip6 dscp %d meta mark set 0x%x counter",
                    T, s->dscp_value, c->tproxy_mark);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: DSCP %d -> mark 0x%x (tproxy port %d in proxy chain)", s->uci_name.c_str(),
               s->dscp_value, c->tproxy_mark, sb.tproxy_port);
  }
  for (auto [s, sb] : sections_with_builds(*c, build)) {
    const config_list &ips = sb.fully_routed_ips;
    if (!sb.enabled) continue;
    for (const auto &entry : ips) {
      const char *e = entry.c_str();
      if (!e || !*e) continue;
      int fam = nft_entry_family(e);
      if (fam == 0) {
        logger_log(LOG_LEVEL_WARN, kModule, "Invalid IP in fully_routed_ips: %s, skipping", e);
        continue;
      }
      if (fam == 6 && !section_ipv6_enabled(c, s)) {
        logger_log(LOG_LEVEL_WARN, kModule, "IPv6 fully_routed_ips %s skipped (ipv6 disabled)", e);
        continue;
      }
      uint32_t m = section_tproxy_mark(c, s, sb);
      for (const char *proto : {"tcp", "udp"})
        nft_batch_add(b, "add rule inet %s mangle iifname @interfaces %s saddr %s meta l4proto %s meta mark set 0x%x counter", T,
                      fam == 4 ? "ip" : "ip6", e, proto, m);
      logger_log(LOG_LEVEL_DEBUG, kModule, "Added fully_routed_ips rule for: %s (%s) -> mark 0x%x", e, s->uci_name.c_str(), m);
    }
  }
}

void nft_global_rules_catchall(nft_batch *b, const config_record *c, const apply_build &build) {
  mark_pair(b, "mangle iifname @interfaces ip daddr @common", c->tproxy_mark);
  if (conntrack_on(c))
    nft_batch_add(b, "add rule inet %s mangle iifname @interfaces ct state new ip daddr 198.18.0.0/15 ct mark set ct mark or 0x%x counter",
                  T, c->ctmark_dns);
  mark_pair(b, "mangle iifname @interfaces ip daddr 198.18.0.0/15", c->tproxy_mark);
  if (build.global.ipv6_effective) {
    if (conntrack_on(c))
      nft_batch_add(b, "add rule inet %s mangle iifname @interfaces ct state new ip6 daddr 2001:2::/48 ct mark set ct mark or 0x%x counter",
                    T, c->ctmark_dns);
    mark_pair(b, "mangle iifname @interfaces ip6 daddr 2001:2::/48", c->tproxy_mark);
  }
}

void nft_global_rules_proxy(nft_batch *b, const config_record *c, const apply_build &build) {
  uint32_t tm = c->tproxy_mark;
  for (auto [s, sb] : sections_with_builds(*c, build)) {
    if (!dscp_section(s, sb)) continue;
    for (const char *proto : {"tcp", "udp"})
      nft_batch_add(b, "add rule inet %s proxy meta mark and 0x%x == 0x%x meta l4proto %s ip dscp %d tproxy ip to 127.0.0.1:%d counter accept",
                    T, tm, tm, proto, s->dscp_value, sb.tproxy_port);
    if (section_ipv6_enabled(c, s))
      for (const char *proto : {"tcp", "udp"})
        nft_batch_add(b, "add rule inet %s proxy meta mark and 0x%x == 0x%x meta l4proto %s ip6 dscp %d tproxy ip6 to [::1]:%d counter accept",
                      T, tm, tm, proto, s->dscp_value, sb.tproxy_port);
    logger_log(LOG_LEVEL_DEBUG, kModule, "DSCP proxy rule: dscp %d -> tproxy port %d", s->dscp_value, sb.tproxy_port);
  }
  for (auto [s, sb] : sections_with_builds(*c, build)) {
    if (!sb.enabled || sb.tproxy_port < 1 || s->dscp_enabled) continue;
    uint32_t k = static_cast<uint32_t>(sb.tproxy_port) | 0x80000u;
    for (const char *proto : {"tcp", "udp"})
      nft_batch_add(b, "add rule inet %s proxy meta mark and 0x%x == 0x%x meta l4proto %s tproxy ip to 127.0.0.1:%d counter accept", T,
                    k, k, proto, sb.tproxy_port);
    if (section_ipv6_enabled(c, s))
      for (const char *proto : {"tcp", "udp"})
        nft_batch_add(b, "add rule inet %s proxy meta mark and 0x%x == 0x%x meta l4proto %s tproxy ip6 to [::1]:%d counter accept", T,
                      k, k, proto, sb.tproxy_port);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Per-section tproxy proxy rule: mark 0x%x -> port %d", k, sb.tproxy_port);
  }
  for (const char *proto : {"tcp", "udp"})
    nft_batch_add(b, "add rule inet %s proxy meta mark and 0x%x == 0x%x meta l4proto %s tproxy ip to 127.0.0.1:%u counter", T, tm, tm,
                  proto, c->tproxy_port);
  if (build.global.ipv6_effective)
    for (const char *proto : {"tcp", "udp"})
      nft_batch_add(b, "add rule inet %s proxy meta mark and 0x%x == 0x%x meta l4proto %s tproxy ip6 to [::1]:%u counter", T, tm, tm,
                    proto, c->tproxy_port);
}

void nft_dns_bypass_source(nft_batch *b, bool ipv6_allowed, const char *source, const char *label) {
  int fam = nft_entry_family(source);
  if (fam == 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Invalid source IP/CIDR in %s: %s, skipping", label, source ? source : "<null>");
    return;
  }
  if (fam == 6 && !ipv6_allowed) return;
  if (fam == 4) {
    for (const char *proto : {"udp", "tcp"})
      nft_batch_add(b, "add rule inet %s dns_hijack iifname @interfaces ip saddr %s %s dport 53 counter dnat ip to 127.0.0.42:53", T,
                    source, proto);
    logger_log(LOG_LEVEL_DEBUG, kModule, "DNS bypass: %s %s (%s) -> %s", "IPv4", source, label, "sing-box dns-in directly");
  } else {
    for (const char *proto : {"udp", "tcp"})
      nft_batch_add(b, "add rule inet %s dns_hijack iifname @interfaces ip6 saddr %s %s dport 53 counter redirect to :%d", T, source,
                    proto, 1053);
    logger_log(LOG_LEVEL_DEBUG, kModule, "DNS bypass: %s %s (%s) -> %s", "IPv6", source, label, "sing-box dns-in6 via redirect");
  }
}

void nft_global_rules_dns_hijack(nft_batch *b, const config_record *c, const apply_build &build) {
  bool v6 = build.global.ipv6_effective;
  nft_dns_bypass_source(b, v6, "100.64.0.0/10", "Tailscale");
  nft_dns_bypass_source(b, v6, "fd7a:115c:a1e0::/48", "Tailscale");
  const config_list &src = c->global_excluded_src_ips;
  for (const auto &entry : src) {
    const char *e = entry.c_str();
    if (e && *e) nft_dns_bypass_source(b, v6, e, "global excluded source");
  }
  for (auto [s, sb] : sections_with_builds(*c, build)) {
    const config_list &ips = sb.fully_routed_ips;
    if (!sb.enabled) continue;
    for (const auto &entry : ips) {
      const char *e = entry.c_str();
      if (e && *e) nft_dns_bypass_source(b, section_ipv6_enabled(c, s), e, "fully_routed");
    }
  }
  for (auto [s, sb] : sections_with_builds(*c, build)) {
    const config_list &ips = s->list_source_ips;
    if (!sb.enabled || s->dscp_enabled || sb.disable_fakeip || ips.empty() || !has_domain_rules(s)) continue;
    char label[192];
    snprintf(label, sizeof label, "list-scoped source for section %s", s->uci_name.empty() ? "<unknown>" : s->uci_name.c_str());
    for (const auto &entry : ips) {
      const char *e = entry.c_str();
      if (e && *e) nft_dns_bypass_source(b, section_ipv6_enabled(c, s), e, label);
    }
  }
  nft_batch_add(b, "add rule inet %s dns_hijack fib daddr type local counter return", T);
  for (const char *proto : {"udp", "tcp"})
    nft_batch_add(b, "add rule inet %s dns_hijack iifname @interfaces %s dport 53 counter dnat ip to 127.0.0.1:53", T, proto);
  if (v6)
    for (const char *proto : {"udp", "tcp"})
      nft_batch_add(b, "add rule inet %s dns_hijack iifname @interfaces meta nfproto ipv6 %s dport 53 counter redirect to :53", T, proto);
  logger_log(LOG_LEVEL_DEBUG, kModule, "DNS hijack enabled - DNAT to dnsmasq (127.0.0.1:53)%s", v6 ? " + IPv6 redirect" : "");
}
