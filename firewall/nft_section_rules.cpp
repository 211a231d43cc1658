// Parental control, the BitTorrent bypass, the address sets of each section
// (its own subnets, subnet lists, mixed lists, community lists) with their
// marking rules, the DNS-fed marking of sections without FakeIP and the
// catch-all of a catch-all section without FakeIP.
#include "firewall/nft_section_rules.h"

#include <json-c/json.h>
#include <unistd.h>

#include <cstring>

#include "config/catch_all.h"
#include "config/section_utils.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "firewall/disable_fakeip_sets.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_intervals.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_rule_values.h"
#include "firewall/pc_nft_rules.h"
#include "lists/community_index.h"
#include "lists/community_lists.h"
#include "lists/list_converter.h"
#include "lists/list_names.h"

namespace {
constexpr const char *kModule = "config_nftables";
const char *const T = NFT_TABLE;
// UDP of the Discord list stays off the voice ports unless voice is steered.
constexpr const char *kDiscordVoiceExcluded = " udp dport != { 19294-19344, 50000-65535 }";

// One address set of a section in both families: the IPv4 set under `name`,
// the IPv6 set under `name` + "6". Declarations, elements and the marking
// rules all take the name from here, so a rule never names a set that was
// declared under another spelling. The elements reach the kernel over the
// bulk element path after the script: lists run to hundreds of thousands of
// entries.
struct section_set {
  nft_batch *b;
  const config_record *c;
  const section_record *s;
  const section_build *build;
  std::string name;  // sanitised
  bool v6;           // the section's IPv6 switch
  int added4 = 0, added6 = 0;
  nft_interval_collector elements4{false}, elements6{true};

  void declare(int family) const {
    if (family == 4)
      nft_batch_add(b, "add set inet %s %s { type ipv4_addr; flags interval; auto-merge; }", T, name.c_str());
    else if (v6)
      nft_batch_add(b, "add set inet %s %s6 { type ipv6_addr; flags interval; auto-merge; }", T, name.c_str());
  }
  void declare_pair() const {
    declare(4);
    declare(6);
  }
  // Room for the entries about to be added, `total` of which `six` look
  // like IPv6: a long list fills its vectors once instead of copying them
  // at every doubling, and each fresh page it touches costs a fault.
  void reserve(size_t total, size_t six) {
    elements4.reserve(total - six);
    if (v6) elements6.reserve(six);
  }
  // Adds a checked entry of the wanted family (0: either) to its set: 4 or
  // 6 when added, 0 when it is no address of that family, -1 when it is
  // IPv6 and the section has IPv6 off. The elements wait in the set until
  // load() queues them for the bulk path.
  int add(const char *entry, int want = 0) {
    int fam = nft_entry_family(entry);
    if (fam == 0 || (want != 0 && fam != want)) return 0;
    if (fam == 6 && !v6) return -1;
    if (!(fam == 4 ? elements4 : elements6).add(entry)) return 0;
    (fam == 4 ? added4 : added6)++;
    return fam;
  }
  // Queues the family's elements (both families: 0) behind the script.
  void load(int family = 0) {
    if (family != 6) nft_batch_add_intervals(b, name, false, elements4.take_merged());
    if (family != 4) nft_batch_add_intervals(b, name + "6", true, elements6.take_merged());
  }
  // An entry of the section's own subnets: what is skipped is said.
  void add_own(const char *entry, const char *origin) {
    int r = add(entry);
    if (r == 0) logger_log(LOG_LEVEL_WARN, kModule, "Invalid subnet in %s: %s, skipping", origin, entry);
    if (r == -1) logger_log(LOG_LEVEL_WARN, kModule, "IPv6 CIDR %s skipped (ipv6 disabled) in %s", entry, origin);
  }
  // The family's marking rules: TCP, UDP when the outbound carries it
  // (`udp_match` narrows it), conntrack when on; none without a usable
  // source match.
  void rules(int family, const char *udp_match = "") const {
    bool six = family == 6;
    std::string match;
    if (!section_list_source_match(s, six, match)) return;
    const char *ip = six ? "ip6" : "ip";
    const char *suffix = six ? "6" : "";
    uint32_t m = section_tproxy_mark(c, s, *build);
    nft_batch_add(b, "add rule inet %s mangle iifname @interfaces %s%s daddr @%s%s meta l4proto tcp meta mark set 0x%x counter", T,
                  match.c_str(), ip, name.c_str(), suffix, m);
    if (section_supports_udp(s, *build))
      nft_batch_add(b, "add rule inet %s mangle iifname @interfaces %s%s daddr @%s%s meta l4proto udp%s meta mark set 0x%x counter", T,
                    match.c_str(), ip, name.c_str(), suffix, udp_match, m);
    if (!c->disable_output_conntrack_rules)
      nft_batch_add(b, "add rule inet %s mangle iifname @interfaces %sct state new %s daddr @%s%s ct mark set ct mark or 0x%x counter", T,
                    match.c_str(), ip, name.c_str(), suffix, c->ctmark_dns);
  }
  // The rules of each family that got an element.
  void rules_for_added() const {
    if (added4 > 0) rules(4);
    if (added6 > 0) rules(6);
  }
};

// Whether an entry can only be an IPv6 address (it has a colon).
bool looks_ipv6(const char *entry) { return entry && strchr(entry, ':'); }

section_set make_set(nft_batch *b, const config_record *c, const section_record *s, const section_build &build, std::string name) {
  return section_set{b, c, s, &build, std::move(name), section_ipv6_enabled(c, s) != 0};
}

// A list's set name: the hashed name of section and list, sanitised.
std::string list_set_name(const char *prefix, const section_record *s, const char *reference, const char *key) {
  char name[128];
  build_hashed_name(name, sizeof name, prefix, s->uci_name.c_str(), list_name_from_url(reference).c_str(), key, reference, "", '_');
  return nft_set_name_sanitize(name);
}

void bittorrent(nft_batch *b, const config_record *c, const apply_build &build) {
  bool v6 = build.global.ipv6_effective;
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

void own_subnets(nft_batch *b, const config_record *c, const section_record *s, const section_build &build) {
  const char *sn = s->uci_name.c_str();
  const config_list &subnets = s->user_subnets;
  size_t n = subnets.size();
  if (n > 0) {
    section_set p = make_set(b, c, s, build, nft_section_set_name("usr_%s_subnets", sn));
    p.declare_pair();
    size_t six = 0;
    for (const auto &subnet : subnets) six += looks_ipv6(subnet.c_str());
    p.reserve(n, six);
    for (size_t i = 0; i < n; i++) {
      const char *e = subnets[i].c_str();
      e += strspn(e, " \t");
      if (*e && *e != '#') p.add_own(e, "user_subnets");
    }
    p.load();
    p.rules(4);
    if (p.added6 > 0) p.rules(6);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Added user_subnets nft set '%s' with %d entries (%d ipv6) for section %s", p.name.c_str(),
               static_cast<int>(n), p.added6, sn);
  }
  if (s->user_subnets_text && !s->user_subnets_text->empty()) {
    section_set p = make_set(b, c, s, build, nft_section_set_name("usr_%s_subnets_txt", sn));
    p.declare_pair();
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
        p.add_own(line.substr(at, end - at).c_str(), "user_subnets_text");
        at = end;
      }
    }
    p.load();
    p.rules_for_added();
    if (p.added4 + p.added6 > 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Added user_subnets_text nft set '%s' with %d ipv4 + %d ipv6 entries for section %s",
                 p.name.c_str(), p.added4, p.added6, sn);
  }
}

// The address strings of a list's rule-set JSON: every rules[].ip_cidr
// string; without a "rules" array and with `top_level_arrays`, the strings
// of every array of the top object. They stay in `doc` (no copy per entry:
// lists run to hundreds of thousands). False when the file does not load.
bool list_json_addresses(const std::string &path, bool top_level_arrays, json_ptr &doc, std::vector<const char *> &out) {
  std::optional<std::string> text = file_read_all(path.c_str());
  doc = text ? json_parse_object_strict(*text) : json_ptr();
  if (!doc) return false;
  auto strings = [&out](json_object *array) {
    if (!array || !json_object_is_type(array, json_type_array)) return;
    const size_t n = json_object_array_length(array);
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
      const char *v = json_object_get_string(json_object_array_get_idx(array, i));
      if (v && *v) out.push_back(v);
    }
  };
  json_object *rules = json_member(doc.get(), "rules");
  if (rules && json_object_is_type(rules, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(rules); i++) strings(json_member(json_object_array_get_idx(rules, i), "ip_cidr"));
    return true;
  }
  if (top_level_arrays) {
    json_object_object_foreach(doc.get(), key, value) {
      (void)key;
      strings(value);
    }
  }
  return true;
}

// What differs between the subnet lists and the mixed lists of a section.
struct list_kind {
  const char *option;       // for the log lines
  const char *local_tag;    // tag kinds of a local path and of a download
  const char *remote_tag;
  const char *set_prefix;
  const char *hash_key;
  bool top_level_arrays;    // the plain grouped form is read too
};

constexpr list_kind kSubnetLists{"user_subnet_list", "local-ip", "remote-ip", "usrl_", "user_subnet_list", true};
constexpr list_kind kMixedLists{"user_list", "local-mixed", "remote-mixed", "ulst_", "user_list_mixed_ip", false};

// One set pair per list entry, filled from the list's rule-set JSON (the
// local JSON itself, or the rule set the download or conversion wrote).
void list_sets(nft_batch *b, const config_record *c, const section_record *s, const section_build &build, const config_list &entries, const list_kind &kind) {
  for (const std::string &ref : entries) {
    bool local = ref[0] == '/';
    std::string path = local && text_ends_with(ref.c_str(), ".json")
                           ? ref
                           : lists_ruleset_file(build_list_tag(local ? kind.local_tag : kind.remote_tag, s->uci_name.c_str(), ref.c_str()), ".json");
    if (access(path.c_str(), R_OK) != 0) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "No local JSON for %s nft: %s", kind.option, path.c_str());
      continue;
    }
    json_ptr doc;
    std::vector<const char *> addresses;
    if (!list_json_addresses(path, kind.top_level_arrays, doc, addresses)) continue;
    section_set set = make_set(b, c, s, build, list_set_name(kind.set_prefix, s, ref.c_str(), kind.hash_key));
    set.declare_pair();
    // A list is data from elsewhere: what is not an address, or IPv6 while
    // the section has it off, stays out without a line per entry.
    size_t six = 0;
    for (const char *a : addresses) six += looks_ipv6(a);
    set.reserve(addresses.size(), six);
    for (const char *a : addresses) set.add(a);
    set.load();
    set.rules_for_added();
    if (set.added4 + set.added6 > 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Added %s nft set '%s' with %d ipv4 + %d ipv6 entries for %s (udp=%s)", kind.option,
                 set.name.c_str(), set.added4, set.added6, s->uci_name.c_str(), section_supports_udp(s, build) ? "yes" : "no");
  }
}

// The addresses of a community list's file of one family: the grouped JSON
// of mode v2 (for "messengers" only the messenger's group unless the family
// is downloaded in full), or the text lines of mode v1. False when the file
// is not readable or does not load.
bool community_addresses(const config_record *c, const std::string &list, int family, bool v2, std::string &path,
                         std::vector<std::string> &out) {
  path = v2 ? lists_rulesets_dir() + "/" + list + (family == 4 ? "_ipv4.json" : "_ipv6.json")
            : lists_rulesets_dir() + "/" + list + (family == 4 ? "_subnets.txt" : "_subnets6.txt");
  if (access(path.c_str(), R_OK) != 0) return false;
  std::optional<std::string> text = file_read_all(path.c_str());
  if (!text) return false;
  if (v2) {
    json_ptr doc = json_parse_object_strict(*text);
    if (!doc) return false;
    bool full = family == 4 ? c->download_cidr_ipv4 : c->download_cidr_ipv6;
    const char *only = list == "messengers" && !full ? COMMUNITY_MESSENGER_GROUP : nullptr;
    json_object_object_foreach(doc.get(), key, value) {
      if (only && strcmp(key, only) != 0) continue;
      for (auto &e : json_array_strings(value)) out.push_back(std::move(e));
    }
    return true;
  }
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string line = text->substr(pos, nl - pos);
    pos = nl + 1;
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] == '#') continue;
    line.erase(0, at);
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t end = line.find_last_not_of(" \t\r");
    if (end == std::string::npos) continue;
    line.resize(end + 1);
    out.push_back(std::move(line));
  }
  return true;
}

void community_subnets(nft_batch *b, const config_record *c, const section_record *s, const section_build &build) {
  const char *sn = s->uci_name.c_str();
  bool v2 = lists_community_mode_is_v2() != 0;
  for (const std::string &list : s->community_lists) {
    if (s->community_lists_invert && list == "discord") continue;
    // The name forms a file path and a set name: only a valid list name does.
    if (!lists_community_name_is_valid(list.c_str())) continue;
    const char *udp_match = list == "discord" && !c->discord_voice ? kDiscordVoiceExcluded : "";
    section_set set = make_set(b, c, s, build, nft_section_set_name("cs_%s_%s", sn, list.c_str()));
    for (int family : {4, 6}) {
      if (family == 6 && !set.v6) break;
      std::string path;
      std::vector<std::string> entries;
      if (!community_addresses(c, list, family, v2, path, entries)) continue;
      set.declare(family);
      set.reserve(entries.size(), family == 6 ? entries.size() : 0);
      for (const auto &e : entries)
        if (set.add(e.c_str(), family) == 0 && !v2)
          logger_log(LOG_LEVEL_WARN, kModule, "Invalid entry in %s: %s, skipping", path.c_str(), e.c_str());
      set.load(family);
      int added = family == 4 ? set.added4 : set.added6;
      if (added == 0) continue;
      set.rules(family, udp_match);
      logger_log(LOG_LEVEL_DEBUG, kModule,
                 family == 4 ? "Added community subnet nft set '%s' with %d entries for %s/%s (udp=%s)"
                             : "Added community subnet6 nft set '%s6' with %d entries for %s/%s (udp=%s)",
                 set.name.c_str(), added, sn, list.c_str(), section_supports_udp(s, build) ? "yes" : "no");
    }
  }
}

}  // namespace

int nft_config_section_rules(nft_batch *b, const config_record *c, const apply_build &build, bool) {
  for (auto [s, sb] : sections_with_builds(*c, build)) {
    if (!sb.enabled || s->connection_type != SECTION_TYPE_BLOCK || !s->parental_control) continue;
    bool v6 = section_ipv6_enabled(c, s);
    pc_nft_add_section_sets(b, s, v6);
    pc_nft_add_section_rules(b, s, v6);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Added Parental Control rules for section '%s'", s->uci_name.c_str());
  }
  if (c->exclude_bittorrent) bittorrent(b, c, build);
  for (auto [sp, sb] : sections_with_builds(*c, build))
    if (sb.enabled && sp->connection_type != SECTION_TYPE_BLOCK) own_subnets(b, c, sp, sb);
  for (auto [sp, sb] : sections_with_builds(*c, build))
    if (sb.enabled && sp->connection_type != SECTION_TYPE_BLOCK) list_sets(b, c, sp, sb, sp->user_subnet_lists, kSubnetLists);
  for (auto [sp, sb] : sections_with_builds(*c, build))
    if (sb.enabled && sp->connection_type != SECTION_TYPE_BLOCK) list_sets(b, c, sp, sb, sp->user_lists, kMixedLists);
  for (auto [sp, sb] : sections_with_builds(*c, build))
    if (sb.enabled && sp->connection_type != SECTION_TYPE_BLOCK && !section_is_catch_all(sp))
      community_subnets(b, c, sp, sb);
  if (disable_fakeip_any_section(build)) {
    int n = disable_fakeip_setup_nft_sets(c, build, b, false);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Processed %d rule_sets for disable_fakeip (DNS-based marking)", n);
  }
  const section_record *ca = config_find_catch_all_section(c, build);
  const section_build *ca_build = ca ? apply_build_section(build, *c, ca) : nullptr;
  if (ca_build && ca_build->enabled && ca_build->disable_fakeip) {
    const int tproxy_port = ca_build->tproxy_port;
    const char *x = config_ipv6_selective_only(c, build) && !section_ipv6_enabled(c, ca) ? "meta nfproto ipv4 " : "";
    uint32_t m = c->tproxy_mark;
    if (tproxy_port > 0) m = static_cast<uint32_t>(tproxy_port) | 0x80000u;
    for (const char *p : {"tcp", "udp"})
      nft_batch_add(b, "add rule inet %s mangle iifname @interfaces %smeta l4proto %s meta mark set 0x%x counter", T, x, p, m);
    if (tproxy_port > 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Catch-all '%s' (per_section_tproxy): mark 0x%x for tproxy port %d", ca->uci_name.c_str(), m,
                 tproxy_port);
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "Catch-all '%s' (disable_fakeip): mark all remaining LAN traffic for tproxy",
                 ca->uci_name.c_str());
  }
  return 0;
}
