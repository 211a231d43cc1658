// Parental control, the BitTorrent bypass, the address sets of each section
// (its own subnets, subnet lists, mixed lists, community lists) with their
// marking rules, the DNS-fed marking of sections without FakeIP and the
// catch-all of a catch-all section without FakeIP.
#include "firewall/nft_section_rules.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "config/catch_all.h"
#include "config/section_utils.h"
#include "core/file_lines.h"
#include "core/file_utils.h"
#include "core/json_pull.h"
#include "core/logger.h"
#include "firewall/disable_fakeip_sets.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_intervals.h"
#include "firewall/nft_list_ranges.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_rule_values.h"
#include "firewall/pc_nft_rules.h"
#include "lists/community_index.h"
#include "lists/community_lists.h"
#include "lists/list_converter.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "lists/ruleset_files.h"

namespace {
constexpr const char *kModule = "config_nftables";
const char *const T = NFT_TABLE;
// UDP of the Discord list stays off the voice ports unless voice is steered.
constexpr const char *kDiscordVoiceExcluded = " udp dport != { 19294-19344, 50000-65535 }";
// An entry of a text list as a line quotes it: longer than any address.
constexpr size_t kEntryQuoteMax = 128;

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
  nft_load_owner owner;  // the list the elements come from, for a refused load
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
    if (family != 6) nft_batch_add_intervals(b, name, elements4.take_merged(), owner);
    if (family != 4) nft_batch_add_intervals(b, name + "6", elements6.take_merged(), owner);
  }
  // Queues a family's elements as a list file gave them (shared, not
  // copied).
  void load(int family, const nft_list_family &read) {
    nft_batch_add_intervals(b, family == 4 ? name : name + "6", read.intervals, owner);
    (family == 4 ? added4 : added6) = read.accepted;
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

// `list` and `source` name what the set's elements come from.
section_set make_set(nft_batch *b, const config_record *c, const section_record *s, const section_build &build, std::string name,
                     std::string list, std::string source) {
  return section_set{b, c, s, &build, std::move(name), section_ipv6_enabled(c, s) != 0,
                     {s->uci_name, std::move(list), std::move(source)}};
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
    section_set p = make_set(b, c, s, build, nft_section_set_name("usr_%s_subnets", sn), "user_subnets", "option user_subnets");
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
    section_set p =
        make_set(b, c, s, build, nft_section_set_name("usr_%s_subnets_txt", sn), "user_subnets_text", "option user_subnets_text");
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

// What differs between the subnet lists and the mixed lists of a section.
struct list_kind {
  const char *option;       // for the log lines
  const char *local_tag;    // tag kinds of a local path and of a download
  const char *remote_tag;
  bool mixed;               // the set's name (nft_section_list_set_name)
  bool top_level_arrays;    // the plain grouped form is read too
};

constexpr list_kind kSubnetLists{"user_subnet_list", "local-ip", "remote-ip", false, true};
constexpr list_kind kMixedLists{"user_list", "local-mixed", "remote-mixed", true, false};

// One set pair per list entry, filled from the list's rule set (the local
// JSON itself, the rule set the download or conversion wrote, or a binary
// list whose JSON copy could not be made). A file that is there but cannot
// be read whole gives no set, and says so.
void list_sets(nft_batch *b, const config_record *c, const section_record *s, const section_build &build, const config_list &entries, const list_kind &kind) {
  for (const std::string &ref : entries) {
    if (ref.empty()) continue;
    bool local = ref[0] == '/';
    std::string tag = build_list_tag(local ? kind.local_tag : kind.remote_tag, s->uci_name.c_str(), ref.c_str());
    std::string path;
    int format = 0;
    if (lists_find_list_ruleset(ref.c_str(), tag.c_str(), path, &format) != 0) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "No local JSON for %s nft: %s", kind.option, lists_ruleset_file(tag, ".json").c_str());
      continue;
    }
    nft_list_ranges_ptr read = nft_list_ranges_read(path, nft_list_source_of(format));
    if (!read->ok()) {
      lists_report_not_applied(kModule, s->uci_name, tag, path, read->failure);
      continue;
    }
    const nft_list_family *families = read->rules_seen || !kind.top_level_arrays ? read->entries : read->top_arrays;
    section_set set = make_set(b, c, s, build, nft_section_list_set_name(s, ref, kind.mixed), tag, path);
    set.declare_pair();
    // A list is data from elsewhere: what is not an address, or IPv6 while
    // the section has it off, stays out without a line per entry.
    set.load(4, families[0]);
    if (set.v6) set.load(6, families[1]);
    set.rules_for_added();
    if (set.added4 + set.added6 > 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Added %s nft set '%s' with %d ipv4 + %d ipv6 entries for %s (udp=%s)", kind.option,
                 set.name.c_str(), set.added4, set.added6, s->uci_name.c_str(), section_supports_udp(s, build) ? "yes" : "no");
  }
}

// The text form of a community list's addresses, one file per family: an
// address or block a line, blanks and '#' comments around it. What is no
// address of the file's family is skipped with a line. The failure, when
// the file cannot be read whole.
const char *community_text_addresses(section_set &set, const std::string &path, int family) {
  nft_interval_collector &collected = family == 4 ? set.elements4 : set.elements6;
  file_lines_status read = file_for_each_line(path.c_str(), [&](std::string_view line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line[at] == '#') return true;
    line = line.substr(at, line.find('#', at) - at);
    size_t end = line.find_last_not_of(" \t\r");
    if (end == std::string_view::npos) return true;
    // Longer than any address: quoted, not copied whole.
    std::string entry(line.substr(0, std::min(end + 1, kEntryQuoteMax)));
    if (set.add(entry.c_str(), family) == 0 && !collected.refused())
      logger_log(LOG_LEVEL_WARN, kModule, "Invalid entry in %s: %s, skipping", path.c_str(), entry.c_str());
    return !collected.refused();
  });
  if (read == file_lines_status::ok && !collected.refused()) return nullptr;
  collected.take_merged();  // nothing of a partial read is kept
  if (read == file_lines_status::ok || read == file_lines_status::stopped) return NFT_LIST_NO_MEMORY;
  return json_pull_error_text(read == file_lines_status::unreadable ? json_pull_error::unreadable : json_pull_error::no_memory);
}

// A community list's addresses in both families, each family's file read
// whole, or the list's sets left out altogether: a list not read whole is
// not applied in either family.
void community_subnets(nft_batch *b, const config_record *c, const section_record *s, const section_build &build) {
  const char *sn = s->uci_name.c_str();
  bool v2 = lists_community_mode_is_v2() != 0;
  for (const std::string &list : s->community_lists) {
    if (s->community_lists_invert && list == "discord") continue;
    // The name forms a file path and a set name: only a valid list name does.
    if (!lists_community_name_is_valid(list.c_str())) continue;
    const char *udp_match = list == "discord" && !c->discord_voice ? kDiscordVoiceExcluded : "";
    section_set set = make_set(b, c, s, build, nft_section_set_name("cs_%s_%s", sn, list.c_str()), list, "");
    nft_list_ranges_ptr read[2];
    std::string paths[2];
    bool present[2] = {false, false};
    bool whole = true;
    for (int family : {4, 6}) {
      if (family == 6 && !set.v6) break;
      const int f = family == 4 ? 0 : 1;
      std::string path = v2 ? lists_rulesets_dir() + "/" + list + (family == 4 ? "_ipv4.json" : "_ipv6.json")
                            : lists_rulesets_dir() + "/" + list + (family == 4 ? "_subnets.txt" : "_subnets6.txt");
      if (access(path.c_str(), R_OK) != 0) continue;
      paths[f] = path;
      const char *failure = nullptr;
      if (v2) {
        // For "messengers" only the messenger's group, unless the family
        // is downloaded in full.
        bool full = family == 4 ? c->download_cidr_ipv4 : c->download_cidr_ipv6;
        const char *only = list == "messengers" && !full ? COMMUNITY_MESSENGER_GROUP : nullptr;
        read[f] = nft_list_ranges_read(path, nft_list_source::grouped, only);
        failure = read[f]->failure;
      } else {
        failure = community_text_addresses(set, path, family);
      }
      if (failure) {
        lists_report_not_applied(kModule, s->uci_name, list, path, failure);
        whole = false;
        break;
      }
      present[f] = true;
    }
    if (!whole) continue;
    for (int family : {4, 6}) {
      const int f = family == 4 ? 0 : 1;
      if (!present[f]) continue;
      set.owner.source = paths[f];
      set.declare(family);
      if (v2) set.load(family, read[f]->family(family));
      else set.load(family);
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
