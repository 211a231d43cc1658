// Parental control, sets of a section's own subnets with their marking rules, the BitTorrent
// bypass and the catch-all of a catch-all section without FakeIP.
#include "firewall/nft_section_rules.h"

#include <json-c/json.h>

#include <cstring>

#include "config/section_utils.h"
#include "core/logger.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_rule_values.h"
#include "firewall/pc_nft_rules.h"

namespace {
constexpr const char *kModule = "config_nftables";
const char *const T = NFT_TABLE;

struct set_pair {
  const config_record *c;
  const section_record *s;
  std::string name;
  bool v6;
  int added4 = 0, added6 = 0;

  void declare(nft_batch *b) const {
    nft_batch_add(b, "add set inet %s %s { type ipv4_addr; flags interval; auto-merge; }", T, name.c_str());
    if (v6) nft_batch_add(b, "add set inet %s %s6 { type ipv6_addr; flags interval; auto-merge; }", T, name.c_str());
  }
  // Adds a checked entry to the set of its family; false when not an address.
  bool add(nft_batch *b, const char *entry, const char *origin) {
    int fam = nft_entry_family(entry);
    if (fam == 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "Invalid subnet in %s: %s, skipping", origin, entry);
      return false;
    }
    if (fam == 6 && !v6) {
      logger_log(LOG_LEVEL_WARN, kModule, "IPv6 CIDR %s skipped (ipv6 disabled) in %s", entry, origin);
      return true;
    }
    nft_batch_add(b, fam == 4 ? "add element inet %s %s { %s }" : "add element inet %s %s6 { %s }", T, name.c_str(), entry);
    (fam == 4 ? added4 : added6)++;
    return true;
  }
  void rules(nft_batch *b, bool ipv6) const {
    std::string match;
    if (!section_list_source_match(s, ipv6, match)) return;
    const char *ip = ipv6 ? "ip6" : "ip";
    const char *suffix = ipv6 ? "6" : "";
    uint32_t m = section_tproxy_mark(c, s);
    nft_batch_add(b, "add rule inet %s mangle iifname @interfaces %s%s daddr @%s%s meta l4proto tcp meta mark set 0x%x counter", T,
                  match.c_str(), ip, name.c_str(), suffix, m);
    if (section_supports_udp(s))
      nft_batch_add(b, "add rule inet %s mangle iifname @interfaces %s%s daddr @%s%s meta l4proto udp meta mark set 0x%x counter", T,
                    match.c_str(), ip, name.c_str(), suffix, m);
    if (!c->disable_output_conntrack_rules)
      nft_batch_add(b, "add rule inet %s mangle iifname @interfaces %sct state new %s daddr @%s%s ct mark set ct mark or 0x%x counter", T,
                    match.c_str(), ip, name.c_str(), suffix, c->ctmark_dns);
  }
};

void bittorrent(nft_batch *b, const config_record *c) {
  bool v6 = c->ipv6_effective;
  if (c->disable_output_conntrack_rules) {
    for (const char *p : {"tcp", "udp"}) nft_batch_add(b, "add rule inet %s mangle ip daddr . %s dport @bt_bypass counter return", T, p);
    if (v6)
      for (const char *p : {"tcp", "udp"})
        nft_batch_add(b, "add rule inet %s mangle ip6 daddr . %s dport @bt_bypass6 counter return", T, p);
  } else {
    uint32_t bm = c->ctmark_bt;
    nft_batch_add(b, "add rule inet %s mangle ct mark & 0x%x == 0x%x counter return", T, bm, bm);
    for (const char *p : {"tcp", "udp"})
      nft_batch_add(b, "add rule inet %s mangle ct state new ip daddr . %s dport @bt_bypass ct mark set ct mark or 0x%x counter return", T,
                    p, bm);
    if (v6)
      for (const char *p : {"tcp", "udp"})
        nft_batch_add(b, "add rule inet %s mangle ct state new ip6 daddr . %s dport @bt_bypass6 ct mark set ct mark or 0x%x counter return",
                      T, p, bm);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Added BitTorrent bypass rules to mangle chain");
}

void own_subnets(nft_batch *b, const config_record *c, const section_record *s) {
  const char *sn = s->uci_name.c_str();
  bool v6 = section_ipv6_enabled(c, s);
  json_object *subnets = s->user_subnets.get();
  size_t n = subnets && json_object_is_type(subnets, json_type_array) ? json_object_array_length(subnets) : 0;
  if (n > 0) {
    set_pair p{c, s, nft_section_set_name("usr_%s_subnets", sn), v6};
    p.declare(b);
    for (size_t i = 0; i < n; i++) {
      const char *e = json_object_get_string(json_object_array_get_idx(subnets, i));
      if (!e) continue;
      e += strspn(e, " \t");
      if (*e && *e != '#') p.add(b, e, "user_subnets");
    }
    p.rules(b, false);
    if (p.added6 > 0) p.rules(b, true);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Added user_subnets nft set '%s' with %d entries (%d ipv6) for section %s", p.name.c_str(),
               static_cast<int>(n), p.added6, sn);
  }
  if (s->user_subnets_text && !s->user_subnets_text->empty()) {
    set_pair p{c, s, nft_section_set_name("usr_%s_subnets_txt", sn), v6};
    p.declare(b);
    const std::string &text = *s->user_subnets_text;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      size_t at = 0;
      while (at < line.size()) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string::npos) break;
        size_t end = line.find_first_of(" \t\r", at);
        if (end == std::string::npos) end = line.size();
        p.add(b, line.substr(at, end - at).c_str(), "user_subnets_text");
        at = end;
      }
    }
    if (p.added4 > 0) p.rules(b, false);
    if (p.added6 > 0) p.rules(b, true);
    if (p.added4 + p.added6 > 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Added user_subnets_text nft set '%s' with %d ipv4 + %d ipv6 entries for section %s",
                 p.name.c_str(), p.added4, p.added6, sn);
  }
}

}  // namespace

int nft_config_section_rules(nft_batch *b, const config_record *c, bool) {
  for (const auto &sp : c->sections) {
    const section_record *s = sp.get();
    if (!s->enabled || s->connection_type != SECTION_TYPE_BLOCK || !s->parental_control) continue;
    bool v6 = section_ipv6_enabled(c, s);
    pc_nft_add_section_sets(b, s, v6);
    pc_nft_add_section_rules(b, s, v6);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Added Parental Control rules for section '%s'", s->uci_name.c_str());
  }
  if (c->exclude_bittorrent) bittorrent(b, c);
  for (const auto &sp : c->sections)
    if (sp->enabled && sp->connection_type != SECTION_TYPE_BLOCK) own_subnets(b, c, sp.get());
  const section_record *ca = config_find_catch_all_section(c);
  if (ca && ca->enabled && ca->disable_fakeip) {
    const char *x = config_ipv6_selective_only(c) && !section_ipv6_enabled(c, ca) ? "meta nfproto ipv4 " : "";
    uint32_t m = c->tproxy_mark;
    if (ca->tproxy_port > 0) m = static_cast<uint32_t>(ca->tproxy_port) | 0x80000u;
    for (const char *p : {"tcp", "udp"})
      nft_batch_add(b, "add rule inet %s mangle iifname @interfaces %smeta l4proto %s meta mark set 0x%x counter", T, x, p, m);
    if (ca->tproxy_port > 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Catch-all '%s' (per_section_tproxy): mark 0x%x for tproxy port %d", ca->uci_name.c_str(), m,
                 ca->tproxy_port);
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "Catch-all '%s' (disable_fakeip): mark all remaining LAN traffic for tproxy",
                 ca->uci_name.c_str());
  }
  return 0;
}
