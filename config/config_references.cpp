// Global excludes, section references and duplicate targets (see
// config_references.h).
#include "config/config_references.h"


#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/option_table.h"
#include "core/logger.h"
#include "core/validators.h"
#include "platform/seeded_hash.h"

namespace {

constexpr const char *kModule = "config_loader";
constexpr const char *kDupModule = "config_builder";
constexpr size_t kListLimit = 65535;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool entry_valid(const std::string &entry, global_exclude_kind kind) {
  if (kind == GLOBAL_EXCLUDE_DOMAIN) return global_exclude_domain_valid(entry.c_str());
  if (entry.empty() || entry[0] == '#' || entry[0] == ';') return false;
  return lists_is_valid_ip_or_cidr(entry) == 1;
}

int add_entries(const std::vector<std::string> &tokens, config_list &list, global_exclude_kind kind) {
  int invalid = 0;
  for (const auto &token : tokens) {
    if (entry_valid(token, kind)) {
      list.push_back(token);
      continue;
    }
    logger_log(LOG_LEVEL_WARN, kModule, "global_excludes: skipping invalid %s entry: '%s'",
               kind == GLOBAL_EXCLUDE_DOMAIN ? "domain" : "ip", token.c_str());
    ++invalid;
  }
  return invalid;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Takes the next line off `rest`, without its leading blanks.
std::string_view next_line(std::string_view &rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  size_t start = 0;
  while (start < line.size() && is_blank(line[start])) ++start;
  line.remove_prefix(start);
  return line;
}

std::string lower_ascii(const char *text) {
  std::string out(text ? text : "");
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The strings of a list, and their lower-cased set for membership tests.
struct target_side {
  std::vector<std::pair<std::string, std::string>> entries;  // text and lower-cased text, in order
  std::unordered_set<std::string, seeded_text_hash, std::equal_to<>> lowered;
};

target_side make_side(const config_list &list) {
  target_side side;
  side.entries.reserve(list.size());
  side.lowered.reserve(list.size());
  for (const auto &text : list) {
    side.entries.emplace_back(text, lower_ascii(text.c_str()));
    side.lowered.insert(side.entries.back().second);
  }
  return side;
}

// What one section brings to the duplicate check.
struct section_targets {
  const section_record *section = nullptr;
  config_list domains_text;  // empty for an empty text
  config_list subnets_text;
  target_side community, domains, domains_text_side, subnets, subnets_text_side, domain_lists, subnet_lists,
      lists;
  std::vector<std::string> source_ips;  // canonical, distinct, in list order
  bool has_source_ips = false;
};

std::vector<std::string> canonical_source_ips(const section_record *section) {
  std::vector<std::string> out;
  for (const auto &entry : section->list_source_ips) {
    const char *text = entry.c_str();
    if (lists_is_valid_ip_or_cidr(text) != 1) continue;
    std::string canonical;
    if (!normalize_ip_or_cidr(text, canonical)) continue;
    bool seen = false;
    for (const auto &c : out) seen = seen || c == canonical;
    if (!seen) out.push_back(canonical);
  }
  return out;
}

void prepare_targets(section_targets &t, const section_record *s) {
  t.section = s;
  if (s->user_domains_text && !s->user_domains_text->empty())
    t.domains_text = section_text_to_list(s->user_domains_text->c_str(), true);
  if (s->user_subnets_text && !s->user_subnets_text->empty())
    t.subnets_text = section_text_to_list(s->user_subnets_text->c_str(), false);
  t.community = make_side(s->community_lists);
  t.domains = make_side(s->user_domains);
  t.domains_text_side = make_side(t.domains_text);
  t.subnets = make_side(s->user_subnets);
  t.subnets_text_side = make_side(t.subnets_text);
  t.domain_lists = make_side(s->user_domain_lists);
  t.subnet_lists = make_side(s->user_subnet_lists);
  t.lists = make_side(s->user_lists);
  t.has_source_ips = section_has_source_ips(s);
  if (t.has_source_ips) t.source_ips = canonical_source_ips(s);
}

// Both sections restrict their targets to source addresses, and the sets
// differ: their targets never meet.
bool scopes_disjoint(const section_targets &a, const section_targets &b) {
  if (!a.has_source_ips || !b.has_source_ips) return false;
  if (a.source_ips.empty() || b.source_ips.empty()) return false;
  if (a.source_ips.size() != b.source_ips.size()) return true;
  for (const auto &ip : a.source_ips) {
    bool found = false;
    for (const auto &other : b.source_ips) found = found || other == ip;
    if (!found) return true;
  }
  return false;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int compare_sides(const target_side &a, const target_side &b, const char *format, const char *name_a,
                  const char *name_b, int invert) {
  if (b.lowered.empty()) return 0;
  int hits = 0;
  for (const auto &[entry, lowered] : a.entries) {
    if (!b.lowered.count(lowered)) continue;
    // List references may be URLs: those are named in redacted form.
    logger_log(LOG_LEVEL_ERR, kDupModule, format, config_log_text(entry).c_str(), name_a, name_b, invert);
    ++hits;
  }
  return hits;
}
#pragma GCC diagnostic pop

// The hits of one pair of sections, in the order they are logged.
int compare_pair(const section_targets &a, const section_targets &b) {
  if (scopes_disjoint(a, b)) return 0;
  const char *na = a.section->uci_name.c_str();
  const char *nb = b.section->uci_name.c_str();
  int hits = 0;
  if (a.section->community_lists_invert == b.section->community_lists_invert)
    hits += compare_sides(a.community, b.community,
                          "Duplicate community_list '%s' in sections '%s' and '%s' (invert=%d)", na, nb,
                          a.section->community_lists_invert ? 1 : 0);
  hits += compare_sides(a.domains, b.domains, "Duplicate user_domain '%s' in sections '%s' and '%s'", na, nb, 0);
  hits += compare_sides(a.domains_text_side, b.domains_text_side,
                        "Duplicate user_domain '%s' (text) in sections '%s' and '%s'", na, nb, 0);
  hits += compare_sides(a.domains_text_side, b.domains,
                        "Duplicate user_domain '%s' (text vs list) in sections '%s' and '%s'", na, nb, 0);
  hits += compare_sides(a.domains, b.domains_text_side,
                        "Duplicate user_domain '%s' (list vs text) in sections '%s' and '%s'", na, nb, 0);
  hits += compare_sides(a.subnets, b.subnets, "Duplicate user_subnet '%s' in sections '%s' and '%s'", na, nb, 0);
  hits += compare_sides(a.subnets_text_side, b.subnets_text_side,
                        "Duplicate user_subnet '%s' (text) in sections '%s' and '%s'", na, nb, 0);
  hits += compare_sides(a.subnets_text_side, b.subnets,
                        "Duplicate user_subnet '%s' (text vs list) in sections '%s' and '%s'", na, nb, 0);
  hits += compare_sides(a.subnets, b.subnets_text_side,
                        "Duplicate user_subnet '%s' (list vs text) in sections '%s' and '%s'", na, nb, 0);
  hits += compare_sides(a.domain_lists, b.domain_lists, "Duplicate user_domain_list '%s' in sections '%s' and '%s'",
                        na, nb, 0);
  hits += compare_sides(a.subnet_lists, b.subnet_lists, "Duplicate user_subnet_list '%s' in sections '%s' and '%s'",
                        na, nb, 0);
  hits += compare_sides(a.lists, b.lists, "Duplicate user_list '%s' in sections '%s' and '%s'", na, nb, 0);
  return hits;
}

// The pairs of sections (i < j, ascending) that share at least one target of
// a kind compare_pair compares, found through an index of the targets: only
// they can hit, and walking every pair would grow with the square of the
// number of sections. Lists and texts of one kind share an index, as they
// are compared across.
std::vector<std::pair<uint32_t, uint32_t>> candidate_pairs(const std::vector<section_targets> &targets) {
  enum { kCommunity, kDomains, kSubnets, kDomainLists, kSubnetLists, kLists, kKinds };
  // Lower-cased target -> the sections holding it, ascending, each once.
  std::unordered_map<std::string_view, std::vector<uint32_t>, seeded_text_hash, std::equal_to<>> holders[kKinds];
  for (uint32_t i = 0; i < targets.size(); ++i) {
    const section_targets &t = targets[i];
    auto add = [&](int kind, const target_side &side) {
      for (const auto &entry : side.entries) {
        std::vector<uint32_t> &list = holders[kind][entry.second];
        if (list.empty() || list.back() != i) list.push_back(i);
      }
    };
    add(kCommunity, t.community);
    add(kDomains, t.domains);
    add(kDomains, t.domains_text_side);
    add(kSubnets, t.subnets);
    add(kSubnets, t.subnets_text_side);
    add(kDomainLists, t.domain_lists);
    add(kSubnetLists, t.subnet_lists);
    add(kLists, t.lists);
  }
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (const auto &kind : holders)
    for (const auto &[target, list] : kind)
      for (size_t x = 0; x < list.size(); ++x)
        for (size_t y = x + 1; y < list.size(); ++y) pairs.emplace_back(list[x], list[y]);
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace

bool global_exclude_domain_valid(const char *text) {
  if (!text || !*text) return false;
  std::string_view t(text);
  if (starts_with(t, "regexp:")) return t.size() > 7;
  if (starts_with(t, "keyword:")) return t.size() > 8;
  if (starts_with(t, "full:")) return is_valid_hostname(t.substr(5));
  return is_valid_hostname(t);
}

int global_excludes_parse_list(const char *text, config_list &list, global_exclude_kind kind) {
  if (!text) return 0;
  return add_entries(config_split(text, " \t\n"), list, kind);
}

int global_excludes_parse_text(const char *text, config_list &list, global_exclude_kind kind) {
  if (!text) return 0;
  int invalid = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A comment mark after a blank ends the entries of the line.
    for (size_t i = 1; i < line.size(); ++i) {
      if ((line[i] == '#' || line[i] == ';') && is_blank(line[i - 1])) {
        line = line.substr(0, i);
        break;
      }
    }
    while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    invalid += add_entries(config_split(std::string(line), " \t"), list, kind);
  }
  return invalid;
}

void config_load_global_excludes(config_record *config) {
  config_list &domains = config->configured_excluded_domains;
  config_list &ips = config->configured_excluded_ips;
  domains.clear();
  ips.clear();

  int invalid = 0;
  std::string buffer;
  if (config_list_get("engine", "excluded_domains", buffer, kListLimit))
    invalid += global_excludes_parse_list(buffer.c_str(), domains, GLOBAL_EXCLUDE_DOMAIN);
  if (config_list_get("engine", "excluded_domains_text", buffer, kListLimit) && !buffer.empty()) {
    config->excluded_domains_text = buffer;
    invalid += global_excludes_parse_text(buffer.c_str(), domains, GLOBAL_EXCLUDE_DOMAIN);
  }
  if (config_list_get("engine", "excluded_ips", buffer, kListLimit))
    invalid += global_excludes_parse_list(buffer.c_str(), ips, GLOBAL_EXCLUDE_IP);
  if (config_list_get("engine", "excluded_ips_text", buffer, kListLimit) && !buffer.empty()) {
    config->excluded_ips_text = buffer;
    invalid += global_excludes_parse_text(buffer.c_str(), ips, GLOBAL_EXCLUDE_IP);
  }

  config->nft_excluded_ips = ips;
  if (invalid > 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Global excludes: %d invalid entries skipped (see WARN above)", invalid);
}

int config_is_valid_host_or_ip(const char *text) {
  if (!text || !*text) return 0;
  if (is_valid_ip(text)) return 1;
  for (const char *p = text; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '/' || c == ':';
    if (!ok) return 0;
  }
  return 1;
}

config_list section_text_to_list(const char *text, bool domain_mode) {
  config_list list;
  if (!text) return list;
  std::string_view rest(text);
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    if (line.empty() || line[0] == '#') continue;
    if (domain_mode &&
        (starts_with(line, "regexp:") || starts_with(line, "keyword:") || starts_with(line, "full:"))) {
      while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
      list.emplace_back(line);
      continue;
    }
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    for (auto &token : config_split(std::string(line), " \t\r")) list.push_back(std::move(token));
  }
  return list;
}

bool section_has_source_ips(const section_record *section) {
  if (!section) return false;
  for (const auto &text : section->list_source_ips)
    if (lists_is_valid_ip_or_cidr(text) == 1) return true;
  return false;
}

int section_source_ip_count(const section_record *section) {
  if (!section_has_source_ips(section)) return 0;
  return static_cast<int>(canonical_source_ips(section).size());
}

void config_check_section_reference(const config_record *config, config_text &field, const char *label,
                                    bool clear_empty) {
  if (!field) return;
  if (field->empty() && clear_empty) {
    field.reset();
    return;
  }
  if (config && !field->empty()) {
    for (const auto &s : config->sections)
      if (s && s->enabled && s->connection_type != SECTION_TYPE_BLOCK && s->uci_name == *field) return;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "%s='%s' does not reference an enabled non-block section, clearing", label,
             field->c_str());
  field.reset();
}

int config_count_duplicate_targets(const config_record *config) {
  if (!config || config->sections.size() < 2) return 0;
  std::vector<section_targets> targets;
  targets.reserve(config->sections.size());
  for (const auto &s : config->sections) {
    if (!s || !s->enabled || s->connection_type == SECTION_TYPE_BLOCK) continue;
    targets.emplace_back();
    prepare_targets(targets.back(), s.get());
  }
  int hits = 0;
  for (const auto &[i, j] : candidate_pairs(targets)) hits += compare_pair(targets[i], targets[j]);
  return hits;
}
