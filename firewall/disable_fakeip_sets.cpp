// Sets and marking rules of sections without FakeIP (see
// disable_fakeip_sets.h). Every set name passes the full sanitiser and every
// range the address check before it reaches the batch.
#include "firewall/disable_fakeip_sets.h"

#include <json-c/json.h>
#include <unistd.h>

#include "config/section_utils.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/validators.h"
#include "firewall/dnsmasq_nftset_files.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_rule_values.h"
#include "firewall/ruleset_items.h"
#include "lists/community_index.h"
#include "lists/community_lists.h"
#include "lists/list_names.h"
#include "lists/ruleset_files.h"
#include "core/json_helpers.h"

namespace {
constexpr const char *kModule = "disable_fakeip";
const char *const T = NFT_TABLE;
constexpr const char *kDiscordPorts = " udp dport != { 19294-19344, 50000-65535 }";

std::string hashed(const char *prefix, const section_record *s, const std::string &b, const char *key, const std::string &data) {
  char name[128];
  build_hashed_name(name, sizeof name, prefix, s->uci_name.c_str(), b.c_str(), key, data.c_str(), "", '_');
  return nft_set_name_sanitize(name);
}

// What one section's rules share.
struct ctx {
  nft_batch *b;
  const config_record *c;
  const section_record *s;
  bool output;
  bool v6;
  uint32_t mark;
  bool ct;
  std::string match4, match6;
  bool use4, use6;
};

ctx make_ctx(nft_batch *b, const config_record *c, const section_record *s, const section_build &build, bool output) {
  ctx x{b, c, s, output, section_ipv6_enabled(c, s) != 0, disable_fakeip_section_mark(c, s, build), !c->disable_output_conntrack_rules, "", "", false, false};
  x.use4 = section_list_source_match(s, false, x.match4) == 1;
  if (x.v6) x.use6 = section_list_source_match(s, true, x.match6) == 1;
  return x;
}

// The rules of one dns set for one family.
void dns_rules(const ctx &x, const std::string &set, bool six, bool discord) {
  const char *ip = six ? "ip6" : "ip";
  std::string n = six ? set + "6" : set;
  const char *dp = discord ? kDiscordPorts : "";
  if (x.output) {
    if (x.ct) {
      nft_batch_add(x.b, "add rule inet %s mangle_output meta l4proto tcp ct mark and 0x%x == 0x%x %s daddr @%s update @%s { %s daddr timeout 60m } meta mark set 0x%x counter return",
                    T, x.c->ctmark_dns, x.c->ctmark_dns, ip, n.c_str(), n.c_str(), ip, x.mark);
      nft_batch_add(x.b, "add rule inet %s mangle_output ct state new meta l4proto tcp %s daddr @%s update @%s { %s daddr timeout 60m } ct mark set ct mark or 0x%x meta mark set 0x%x counter return",
                    T, ip, n.c_str(), n.c_str(), ip, x.c->ctmark_dns, x.mark);
      nft_batch_add(x.b, "add rule inet %s mangle_output ct state new meta l4proto udp%s %s daddr @%s update @%s { %s daddr timeout 60m } ct mark set ct mark or 0x%x meta mark set 0x%x counter return",
                    T, dp, ip, n.c_str(), n.c_str(), ip, x.c->ctmark_dns, x.mark);
    } else {
      nft_batch_add(x.b, "add rule inet %s mangle_output meta l4proto tcp %s daddr @%s update @%s { %s daddr timeout 60m } meta mark set 0x%x counter return",
                    T, ip, n.c_str(), n.c_str(), ip, x.mark);
      nft_batch_add(x.b, "add rule inet %s mangle_output meta l4proto udp%s %s daddr @%s update @%s { %s daddr timeout 60m } meta mark set 0x%x counter return",
                    T, dp, ip, n.c_str(), n.c_str(), ip, x.mark);
    }
    return;
  }
  if (!(six ? x.use6 : x.use4)) return;
  const char *m = six ? x.match6.c_str() : x.match4.c_str();
  if (x.ct) {
    nft_batch_add(x.b, "add rule inet %s mangle iifname @interfaces %smeta l4proto tcp %s daddr @%s update @%s { %s daddr timeout 60m } ct mark set ct mark or 0x%x meta mark set 0x%x counter",
                  T, m, ip, n.c_str(), n.c_str(), ip, x.c->ctmark_dns, x.mark);
    nft_batch_add(x.b, "add rule inet %s mangle iifname @interfaces %sct state new meta l4proto udp%s %s daddr @%s update @%s { %s daddr timeout 60m } ct mark set ct mark or 0x%x meta mark set 0x%x counter",
                  T, m, dp, ip, n.c_str(), n.c_str(), ip, x.c->ctmark_dns, x.mark);
  } else {
    nft_batch_add(x.b, "add rule inet %s mangle iifname @interfaces %smeta l4proto tcp %s daddr @%s update @%s { %s daddr timeout 60m } meta mark set 0x%x counter",
                  T, m, ip, n.c_str(), n.c_str(), ip, x.mark);
    nft_batch_add(x.b, "add rule inet %s mangle iifname @interfaces %smeta l4proto udp%s %s daddr @%s update @%s { %s daddr timeout 60m } meta mark set 0x%x counter",
                  T, m, dp, ip, n.c_str(), n.c_str(), ip, x.mark);
  }
}

void dns_set_rules(const ctx &x, const std::string &set, bool discord = false) {
  if (x.output && !x.c->proxy_router_traffic) return;
  dns_rules(x, set, false, discord);
  if (x.v6) dns_rules(x, set, true, discord);
}

// The rule(s) of one rs set for one family.
void rs_rules(const ctx &x, const std::string &set, bool six, bool discord) {
  if (!x.output && !(six ? x.use6 : x.use4)) return;
  const char *ip = six ? "ip6" : "ip";
  std::string n = six ? set + "6" : set;
  const char *m = six ? x.match6.c_str() : x.match4.c_str();
  std::vector<std::string> protos = discord ? std::vector<std::string>{"tcp", std::string("udp") + kDiscordPorts} : std::vector<std::string>{"{ tcp, udp }"};
  for (const auto &p : protos) {
    if (x.output)
      nft_batch_add(x.b, "add rule inet %s mangle_output %s daddr @%s meta l4proto %s meta mark set 0x%x counter return", T, ip, n.c_str(), p.c_str(),
                    x.mark);
    else
      nft_batch_add(x.b, "add rule inet %s mangle iifname @interfaces %s%s daddr @%s meta l4proto %s meta mark set 0x%x counter", T, m, ip, n.c_str(),
                    p.c_str(), x.mark);
  }
}

void add_cidr_elements(nft_batch *b, const ruleset_items &items, const std::string &set, bool six) {
  int n = 0;
  for (const auto &r : items.ranges) {
    if (r.empty()) continue;
    if (!is_ip_or_cidr_chars(r) || nft_entry_family(r.c_str()) == 0) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping invalid CIDR: %.48s", r.c_str());
      continue;
    }
    if ((r.find(':') != std::string::npos) != six) continue;
    nft_batch_add(b, "add element inet %s %s { %s }", T, set.c_str(), r.c_str());
    n++;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Added %d %s CIDR elements to set %s", n, six ? "IPv6" : "IPv4", set.c_str());
}

// Declares and fills an rs set pair from a rule set's ranges, then its rules.
void rs_set(const ctx &x, const std::string &set, const ruleset_items &items4, const ruleset_items &items6, bool discord) {
  if (x.output) {
    if (!x.c->proxy_router_traffic) return;
    rs_rules(x, set, false, discord);
    if (x.v6) rs_rules(x, set, true, discord);
    return;
  }
  nft_batch_add(x.b, "add set inet %s %s { type ipv4_addr; flags interval; auto-merge; }", T, set.c_str());
  add_cidr_elements(x.b, items4, set, false);
  rs_rules(x, set, false, discord);
  if (!x.v6) return;
  nft_batch_add(x.b, "add set inet %s %s6 { type ipv6_addr; flags interval; auto-merge; }", T, set.c_str());
  add_cidr_elements(x.b, items6, set + "6", true);
  rs_rules(x, set, true, discord);
}

std::string rulesets(const std::string &f) { return env_path("/tmp/kestrelix/rulesets/" + f); }

int community_sets(const ctx &x) {
  int n = 0;
  for (const auto &list : x.s->community_lists) {
    if (!lists_community_name_is_valid(list.c_str())) continue;
    bool discord = list == "discord" && !x.c->discord_voice;
    ruleset_items r4, r6;
    if (lists_community_mode_is_v2()) {
      if (access(rulesets(list + "_domains.json").c_str(), R_OK) != 0) continue;
      auto read = [&](const char *fam, bool full, ruleset_items &out) {
        std::string p = rulesets(list + "_" + fam + ".json");
        const char *member = (list == "messengers" && !full) ? COMMUNITY_MESSENGER_GROUP : nullptr;
        if (access(p.c_str(), R_OK) == 0) ruleset_items_parse_v2_json(p.c_str(), out, true, member);
      };
      read("ipv4", x.c->download_cidr_ipv4, r4);
      if (x.v6) read("ipv6", x.c->download_cidr_ipv6, r6);
    } else {
      std::string p = env_path("/etc/kestrelix/lists/" + list + ".srs");
      if (access(p.c_str(), R_OK) != 0) p = rulesets(list + ".srs");
      if (access(p.c_str(), R_OK) != 0 || ruleset_items_from_srs_cached(p.c_str(), r4) != 0) continue;
      r6 = r4;
    }
    std::string rs = nft_section_set_name("rs_%s_%s", x.s->uci_name.c_str(), list.c_str());
    std::string dns = hashed("dns_", x.s, list, "community_list", list);
    rs_set(x, rs, r4, r6, discord);
    dns_set_rules(x, dns, discord);
    n++;
  }
  return n;
}

// A rule set's ranges from a JSON file: every rules[].ip_cidr string.
bool json_ranges(const std::string &path, ruleset_items &out) {
  out = {};
  return ruleset_items_parse_json(path.c_str(), out) == 0;
}

int subnet_list_sets(const ctx &x) {
  int n = 0;
  for (const auto &e : x.s->user_subnet_lists) {
    std::string path;
    ruleset_items items;
    if (singbox_find_staged_ruleset_json(build_list_tag("remote-ip", x.s->uci_name.c_str(), e.c_str()).c_str(), path) != 0 ||
        !json_ranges(path, items))
      continue;
    rs_set(x, hashed("rs_", x.s, list_name_from_url(e.c_str()), "user_subnet_list_rs", e), items, items, false);
    n++;
  }
  return n;
}

int mixed_list_sets(const ctx &x) {
  int n = 0;
  for (const auto &e : x.s->user_lists) {
    std::string lname = list_name_from_url(e.c_str());
    dns_set_rules(x, hashed("dns_", x.s, lname, "user_list_mixed", e));
    n++;
    std::string path;
    bool local_json = e[0] == '/' && e.size() > 5 && e.compare(e.size() - 5, 5, ".json") == 0;
    if (local_json) path = e;
    else if (singbox_find_staged_ruleset_json(build_list_tag(e[0] == '/' ? "local-mixed" : "remote-mixed", x.s->uci_name.c_str(), e.c_str()).c_str(),
                                              path) != 0)
      continue;
    ruleset_items items;
    if (access(path.c_str(), R_OK) != 0 || !json_ranges(path, items)) continue;
    rs_set(x, hashed("rs_", x.s, lname, "user_list_mixed_rs", e), items, items, false);
  }
  return n;
}

}  // namespace

uint32_t disable_fakeip_section_mark(const config_record *c, const section_record *s, const section_build &build) {
  if (s && build.tproxy_port > 0) return static_cast<uint32_t>(build.tproxy_port) | 0x80000u;
  return c ? c->tproxy_mark : 0;
}

bool disable_fakeip_any_section(const apply_build &build) {
  for (const section_build &sb : build.sections)
    if (sb.disable_fakeip) return true;
  return false;
}

int disable_fakeip_setup_nft_sets(const config_record *c, const apply_build &build, nft_batch *b, bool output) {
  if (!c || !b) return -1;
  int total = 0;
  for (auto [s, sb] : sections_with_builds(*c, build)) {
    if (!disable_fakeip_section_qualifies(s, sb, "disable_fakeip")) continue;
    ctx x = make_ctx(b, c, s, sb, output);
    if (!output) logger_log(LOG_LEVEL_DEBUG, kModule, "Setting up nftables for disable_fakeip section: %s", s->uci_name.c_str());
    if (s->community_lists_invert) {
      if (!output)
        logger_log(LOG_LEVEL_INFO, kModule, "Section %s: skipping positive community nftsets for disable_fakeip (community_lists_invert=1)",
                   s->uci_name.c_str());
    } else {
      total += community_sets(x);
    }
    if (!s->user_domains.empty()) {
      dns_set_rules(x, nft_section_set_name("dns_%s_user", s->uci_name.c_str()));
      total++;
    }
    if (s->user_domains_text && !s->user_domains_text->empty()) {
      dns_set_rules(x, nft_section_set_name("dns_%s_user_text", s->uci_name.c_str()));
      total++;
    }
    for (const auto &e : s->user_domain_lists) {
      dns_set_rules(x, hashed("dns_", s, list_name_from_url(e.c_str()), "user_domain_list", e));
      total++;
    }
    total += subnet_list_sets(x) + mixed_list_sets(x);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Setup %d nftables sets for disable_fakeip sections", total);
  return total;
}
