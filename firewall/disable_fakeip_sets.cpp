// Sets and marking rules of sections without FakeIP (see
// disable_fakeip_sets.h). Every set name passes the full sanitiser before it
// reaches the batch; the address sets' ranges never enter its text: they go
// in over the bulk path, read once per work. A subnet or mixed list's rules
// match the section's own set of that list, which holds the same ranges.
#include "firewall/disable_fakeip_sets.h"

#include <unistd.h>

#include "config/section_utils.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/validators.h"
#include "firewall/dnsmasq_nftset_files.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_list_ranges.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_rule_values.h"
#include "lists/community_index.h"
#include "lists/community_lists.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "lists/ruleset_files.h"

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

// One family of an rs set: the ranges a list file gave (none: the file
// could not be read whole, so the family gets no set and no rule) and that
// file, which a refused load of the set names.
struct rs_source {
  const nft_list_family *ranges = nullptr;
  const std::string *path = nullptr;
};

// Declares and fills one family's rs set, then its rules; in output mode
// only the rules.
void rs_family(const ctx &x, const std::string &set, bool six, const std::string &list, const rs_source &from, bool discord) {
  if (!from.ranges) return;
  if (!x.output) {
    if (six)
      nft_batch_add(x.b, "add set inet %s %s6 { type ipv6_addr; flags interval; auto-merge; }", T, set.c_str());
    else
      nft_batch_add(x.b, "add set inet %s %s { type ipv4_addr; flags interval; auto-merge; }", T, set.c_str());
    const std::string name = six ? set + "6" : set;
    nft_batch_add_intervals(x.b, name, from.ranges->intervals, {x.s->uci_name, list, *from.path});
    logger_log(LOG_LEVEL_DEBUG, kModule, "Added %d %s CIDR elements to set %s", from.ranges->accepted, six ? "IPv6" : "IPv4",
               name.c_str());
  }
  rs_rules(x, set, six, discord);
}

// An rs set pair filled from a list's ranges (its elements reach the kernel
// over the bulk path behind the script), then its rules.
void rs_set(const ctx &x, const std::string &set, const std::string &list, const rs_source (&from)[2], bool discord) {
  if (x.output && !x.c->proxy_router_traffic) return;
  rs_family(x, set, false, list, from[0], discord);
  if (x.v6) rs_family(x, set, true, list, from[1], discord);
}

// Both families of an rs set from one file.
void rs_set(const ctx &x, const std::string &set, const std::string &list, const nft_list_ranges &read, const std::string &path,
            bool discord) {
  rs_set(x, set, list, {{&read.entries[0], &path}, {&read.entries[1], &path}}, discord);
}

// The rules of a list whose ranges the section's own set of the list
// (the table's per-section rules fill it from the same read) holds already:
// they match that set, and the kernel holds the list once.
void own_set_rules(const ctx &x, const std::string &own) {
  if (x.output && !x.c->proxy_router_traffic) return;
  rs_rules(x, own, false, false);
  if (x.v6) rs_rules(x, own, true, false);
}

std::string rulesets(const std::string &f) { return env_path("/tmp/kestrelix/rulesets/" + f); }

// The ranges of a list file (of its group `member` alone when given); none,
// and the list reported, when the file cannot be read whole. The entries
// left out as no address are named while the set is built.
nft_list_ranges_ptr read_ranges(const ctx &x, const std::string &list, const std::string &path, nft_list_source source,
                                const char *member = nullptr) {
  nft_list_ranges_ptr read = nft_list_ranges_read(path, source, member);
  if (!read->ok()) {
    lists_report_not_applied(kModule, x.s->uci_name, list, path, read->failure);
    return nullptr;
  }
  if (x.output) return read;
  if (source == nft_list_source::rule_set && !read->rules_seen)
    logger_log(LOG_LEVEL_WARN, kModule, "No rules array in JSON: %s", path.c_str());
  for (text_ref entry : read->skipped) logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping invalid CIDR: %.48s", entry.c_str());
  return read;
}

// The rs set of a community list in mode v2: one address file per family,
// IPv4 addresses reduced to /24 networks ("messengers": only the
// messenger's group unless the family is downloaded in full). A missing
// file leaves its set empty; one that cannot be read whole leaves the list
// without an rs set in either family.
void community_v2_rs(const ctx &x, const std::string &list, const std::string &rs, bool discord) {
  const nft_list_family none{nft_interval_collector(false).take_merged(), 0};
  nft_list_ranges_ptr read[2];
  const std::string paths[2] = {rulesets(list + "_ipv4.json"), rulesets(list + "_ipv6.json")};
  rs_source from[2] = {{&none, &paths[0]}, {&none, &paths[1]}};
  for (int f = 0; f < (x.v6 ? 2 : 1); f++) {
    const std::string &path = paths[f];
    if (access(path.c_str(), R_OK) != 0) continue;
    const bool full = f == 0 ? x.c->download_cidr_ipv4 : x.c->download_cidr_ipv6;
    const char *member = list == "messengers" && !full ? COMMUNITY_MESSENGER_GROUP : nullptr;
    read[f] = read_ranges(x, list, path, nft_list_source::grouped_24, member);
    if (!read[f]) return;
    from[f].ranges = &read[f]->entries[f];
    if (x.output) continue;
    logger_log(LOG_LEVEL_DEBUG, kModule, "v2: IPv4 /24 aggregation: %d IPs -> %d subnets", read[f]->collected, read[f]->kept);
    logger_log(LOG_LEVEL_DEBUG, kModule, "v2: parsed %d entries from %s", read[f]->kept, path.c_str());
  }
  rs_set(x, rs, list, from, discord);
}

// The rs set of a community list in mode v1: the binary rule set's ranges.
// False when the list has none to give (the whole list is then left out).
bool community_v1_rs(const ctx &x, const std::string &list, const std::string &rs, bool discord) {
  std::string p = env_path("/etc/kestrelix/lists/" + list + ".srs");
  if (access(p.c_str(), R_OK) != 0) p = rulesets(list + ".srs");
  if (access(p.c_str(), R_OK) != 0) return false;
  nft_list_ranges_ptr read = read_ranges(x, list, p, nft_list_source::binary_rule_set);
  if (!read) return false;
  rs_set(x, rs, list, *read, p, discord);
  return true;
}

int community_sets(const ctx &x) {
  int n = 0;
  for (const auto &list : x.s->community_lists) {
    if (!lists_community_name_is_valid(list.c_str())) continue;
    bool discord = list == "discord" && !x.c->discord_voice;
    std::string rs = nft_section_set_name("rs_%s_%s", x.s->uci_name.c_str(), list.c_str());
    if (lists_community_mode_is_v2()) {
      if (access(rulesets(list + "_domains.json").c_str(), R_OK) != 0) continue;
      community_v2_rs(x, list, rs, discord);
    } else if (!community_v1_rs(x, list, rs, discord)) {
      continue;
    }
    dns_set_rules(x, hashed("dns_", x.s, list, "community_list", list), discord);
    n++;
  }
  return n;
}

// A user list's rule set as the engine's attachment left it (under the tag
// kinds the engine gives a local path and a download); none when it has
// none, which the attachment named.
bool user_list_file(const ctx &x, const std::string &e, const char *local_kind, const char *remote_kind, std::string &tag,
                    std::string &path, nft_list_source &source) {
  tag = build_list_tag(e[0] == '/' ? local_kind : remote_kind, x.s->uci_name.c_str(), e.c_str());
  int format = 0;
  if (lists_find_list_ruleset(e.c_str(), tag.c_str(), path, &format) != 0) return false;
  source = nft_list_source_of(format);
  return true;
}

int subnet_list_sets(const ctx &x) {
  int n = 0;
  for (const auto &e : x.s->user_subnet_lists) {
    if (e.empty()) continue;
    std::string tag, path;
    nft_list_source source;
    if (!user_list_file(x, e, "local-ip", "remote-ip", tag, path, source)) continue;
    nft_list_ranges_ptr read = read_ranges(x, tag, path, source);
    if (!read) continue;
    // A file without rules fills the section's own set from its top-level
    // arrays, which these rules never matched: they keep a set of their own.
    if (read->rules_seen) own_set_rules(x, nft_section_list_set_name(x.s, e, false));
    else rs_set(x, hashed("rs_", x.s, list_name_from_url(e.c_str()), "user_subnet_list_rs", e), tag, *read, path, false);
    n++;
  }
  return n;
}

int mixed_list_sets(const ctx &x) {
  int n = 0;
  for (const auto &e : x.s->user_lists) {
    if (e.empty()) continue;
    dns_set_rules(x, hashed("dns_", x.s, list_name_from_url(e.c_str()), "user_list_mixed", e));
    n++;
    std::string tag, path;
    nft_list_source source;
    if (!user_list_file(x, e, "local-mixed", "remote-mixed", tag, path, source)) continue;
    if (read_ranges(x, tag, path, source)) own_set_rules(x, nft_section_list_set_name(x.s, e, true));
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
