// Parental-control sets and rules (see pc_nft_rules.h). Every value a
// section holds is checked before it reaches the batch: one element nft
// rejects would fail the whole table.
#include "firewall/pc_nft_rules.h"

#include <json-c/json.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/logger.h"
#include "core/validators.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_rule_values.h"
#include "lists/community_lists.h"
#include "lists/list_names.h"
#include "core/json_helpers.h"

namespace {
constexpr const char *kModule = "config_nftables";
const char *const T = NFT_TABLE;

struct day {
  const char *shrt, *lng, *name;
};
constexpr day kDays[] = {{"mon", "monday", "Monday"},       {"tue", "tuesday", "Tuesday"}, {"wed", "wednesday", "Wednesday"},
                         {"thu", "thursday", "Thursday"},   {"fri", "friday", "Friday"},   {"sat", "saturday", "Saturday"},
                         {"sun", "sunday", "Sunday"}};

int day_index(const char *token) {
  if (!token) return -1;
  for (int i = 0; i < 7; i++)
    if (!strcasecmp(token, kDays[i].shrt) || !strcasecmp(token, kDays[i].lng)) return i;
  return -1;
}

const char *name_of(const section_record *s) { return s->uci_name.empty() ? "(unknown)" : s->uci_name.c_str(); }

// A single address: a prefix would need the interval flag the source sets
// do not have.
bool is_plain_address(const std::string &v) { return v.find('/') == std::string::npos && nft_entry_family(v.c_str()) != 0; }

std::string join_days(const std::vector<int> &idx) {
  std::string out;
  for (int i : idx) {
    if (!out.empty()) out += ", ";
    out += kDays[i].name;
  }
  return out;
}

struct rule_parts {
  const char *src_match = nullptr;  // "ip saddr", "ip6 saddr", "ether saddr" or none
  std::string src_set;
  const char *dst_match = nullptr;  // "ip daddr", "ip6 daddr" or none (block-all)
  std::string dst_set;
  std::string refresh;
  std::string log;
};

void add_rule(nft_batch *b, const rule_parts &p, const std::string &expr, const char *verdict) {
  const std::string log = strcmp(verdict, "drop") == 0 ? p.log : "";
  std::string text;
  if (p.src_match) text += std::string(p.src_match) + " @" + p.src_set + " ";
  if (p.dst_match) text += std::string(p.dst_match) + " @" + p.dst_set + " ";
  if (!expr.empty()) text += expr + " ";
  nft_batch_add(b, "add rule inet %s mangle %s%scounter %s%s", T, text.c_str(), p.refresh.c_str(), log.c_str(), verdict);
}

// Normal: drop during every window expression. Inverted: pass during the
// window, then drop at every other time of the listed days.
void add_schedule(nft_batch *b, const section_record *s, const rule_parts &p, const pc_time_exprs &t) {
  if (!s->pc_invert) {
    for (const auto &w : t.windows) add_rule(b, p, w, "drop");
    return;
  }
  for (const auto &w : t.windows) add_rule(b, p, w, "return");
  add_rule(b, p, t.days_only, "drop");
}

struct sources {
  bool ip = false, mac = false;
};
sources section_sources(const section_record *s) { return {!s->source_ips.empty(), !s->source_macs.empty()}; }

}  // namespace

const char *pc_weekday_name(const char *token) {
  int i = day_index(token);
  return i < 0 ? nullptr : kDays[i].name;
}

const char *pc_next_weekday_name(const char *token) {
  int i = day_index(token);
  return i < 0 ? nullptr : kDays[(i + 1) % 7].name;
}

int pc_parse_time(const char *text, int *hour, int *minute) {
  if (!text) return -1;
  int h = -1, m = -1, used = 0;
  if (strlen(text) < 3 || strlen(text) > 5 || sscanf(text, "%2d:%2d%n", &h, &m, &used) != 2 || text[used] != '\0') return -1;
  if (!isdigit(static_cast<unsigned char>(text[0])) || h < 0 || h > 23 || m < 0 || m > 59) return -1;
  if (hour) *hour = h;
  if (minute) *minute = m;
  return 0;
}

int pc_window_wraps(const char *start, const char *stop) {
  int sh, sm, eh, em;
  if (pc_parse_time(start, &sh, &sm) != 0 || pc_parse_time(stop, &eh, &em) != 0) return 0;
  return (eh < sh || (eh == sh && em < sm)) ? 1 : 0;
}

int pc_build_time_exprs(const section_record *s, pc_time_exprs &out, std::string &bad_token) {
  out = {};
  int sh, sm, eh, em;
  if (!s->start_time || !s->stop_time || pc_parse_time(s->start_time->c_str(), &sh, &sm) != 0 ||
      pc_parse_time(s->stop_time->c_str(), &eh, &em) != 0)
    return -1;
  std::vector<int> days, next;
  if (s->weekdays) {
    const std::string &w = *s->weekdays;
    size_t at = 0;
    while ((at = w.find_first_not_of(" \t,", at)) != std::string::npos) {
      size_t end = w.find_first_of(" \t,", at);
      std::string tok = w.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end;
      int i = day_index(tok.c_str());
      if (i < 0) {
        bad_token = tok;
        return -2;
      }
      if (std::find(days.begin(), days.end(), i) == days.end()) days.push_back(i);
      if (std::find(next.begin(), next.end(), (i + 1) % 7) == next.end()) next.push_back((i + 1) % 7);
    }
  }
  auto with_days = [](std::string expr, const std::vector<int> &d) {
    return d.empty() ? expr : expr + " meta day { " + join_days(d) + " }";
  };
  char a[8], z[8];
  snprintf(a, sizeof a, "%02d:%02d", sh, sm);
  snprintf(z, sizeof z, "%02d:%02d", eh, em);
  if (pc_window_wraps(a, z)) {
    // nft reads "23:59" as 23:59:00; the window must include the last minute.
    out.windows.push_back(with_days(std::string("meta hour \"") + a + "\"-\"23:59:59\"", days));
    out.windows.push_back(with_days(std::string("meta hour \"00:00\"-\"") + z + "\"", next));
  } else {
    out.windows.push_back(with_days(std::string("meta hour \"") + a + "\"-\"" + z + "\"", days));
  }
  if (!days.empty()) out.days_only = "meta day { " + join_days(days) + " }";
  return 0;
}

void pc_nft_add_section_sets(nft_batch *b, const section_record *s, bool v6) {
  if (!b || !s) return;
  const char *sn = s->uci_name.c_str();
  const config_list &ips = s->source_ips, &macs = s->source_macs, &subnets = s->user_subnets;
  if (!ips.empty()) {
    std::string n = nft_section_set_name("pc_src_%s", sn);
    nft_batch_add(b, "add set inet %s %s { type ipv4_addr; }", T, n.c_str());
    if (v6) nft_batch_add(b, "add set inet %s %s6 { type ipv6_addr; }", T, n.c_str());
    for (const auto &e : ips) {
      if (!is_plain_address(e)) {
        logger_log(LOG_LEVEL_WARN, kModule, "PC: Section %s: invalid source IP '%s', skipping", sn, e.c_str());
        continue;
      }
      bool six = e.find(':') != std::string::npos;
      if (six && !v6) continue;
      nft_batch_add(b, "add element inet %s %s%s { %s }", T, n.c_str(), six ? "6" : "", e.c_str());
    }
  }
  if (!macs.empty()) {
    std::string n = nft_section_set_name("pc_srcmac_%s", sn);
    nft_batch_add(b, "add set inet %s %s { type ether_addr; }", T, n.c_str());
    for (const auto &e : macs) {
      if (!is_valid_mac(e)) {
        logger_log(LOG_LEVEL_WARN, kModule, "PC: Section %s: invalid source MAC '%s', skipping", sn, e.c_str());
        continue;
      }
      nft_batch_add(b, "add element inet %s %s { %s }", T, n.c_str(), e.c_str());
    }
  }
  if (!subnets.empty()) {
    std::string n = nft_section_set_name("pc_usr_%s_subnets", sn);
    nft_batch_add(b, "add set inet %s %s { type ipv4_addr; flags interval; auto-merge; }", T, n.c_str());
    if (v6) nft_batch_add(b, "add set inet %s %s6 { type ipv6_addr; flags interval; auto-merge; }", T, n.c_str());
    for (const auto &e : subnets) {
      int fam = nft_entry_family(e.c_str());
      if (fam == 0) {
        logger_log(LOG_LEVEL_WARN, kModule, "PC: Section %s: invalid user subnet '%s', skipping", sn, e.c_str());
        continue;
      }
      if (fam == 6 && !v6) continue;
      nft_batch_add(b, "add element inet %s %s%s { %s }", T, n.c_str(), fam == 6 ? "6" : "", e.c_str());
    }
  }
  logger_log(LOG_LEVEL_INFO, kModule, "PC: Created nft sets for section %s", sn);
}

void pc_nft_add_target_rules(nft_batch *b, const section_record *s, const std::string &dest, bool v6, bool filled) {
  if (!b || !s || dest.empty()) return;
  pc_time_exprs t;
  std::string bad;
  int r = pc_build_time_exprs(s, t, bad);
  if (r == -2) {
    logger_log(LOG_LEVEL_WARN, kModule, "PC: invalid weekday token '%s' in section %s, skipping rules", bad.c_str(), name_of(s));
    return;
  }
  if (r != 0) return;
  const char *sn = s->uci_name.c_str();
  sources src = section_sources(s);
  auto parts = [&](const char *src_match, std::string src_set, bool six) {
    rule_parts p;
    p.src_match = src_match;
    p.src_set = std::move(src_set);
    p.dst_match = six ? "ip6 daddr" : "ip daddr";
    p.dst_set = six ? dest + "6" : dest;
    if (filled) p.refresh = "update @" + p.dst_set + " { " + (six ? "ip6" : "ip") + " daddr timeout 2m } ";
    if (s->log_blocked) p.log = "log prefix \"PC_BLOCK: \" ";
    return p;
  };
  if (src.ip) {
    std::string set = nft_section_set_name("pc_src_%s", sn);
    add_schedule(b, s, parts("ip saddr", set, false), t);
    if (v6) add_schedule(b, s, parts("ip6 saddr", set + "6", true), t);
  }
  // MAC sources only reach IPv4 destination sets.
  if (src.mac) add_schedule(b, s, parts("ether saddr", nft_section_set_name("pc_srcmac_%s", sn), false), t);
  if (!src.ip && !src.mac) {
    add_schedule(b, s, parts(nullptr, "", false), t);
    if (v6) add_schedule(b, s, parts(nullptr, "", true), t);
  }
}

int pc_nft_add_section_rules(nft_batch *b, const section_record *s, bool v6) {
  if (!b || !s || !s->parental_control) return 0;
  const char *sn = name_of(s);
  if (!s->start_time || !s->stop_time || s->start_time->empty() || s->stop_time->empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "PC: Section %s missing start_time or stop_time", sn);
    return -1;
  }
  pc_time_exprs t;
  std::string bad;
  int r = pc_build_time_exprs(s, t, bad);
  if (r == -1) {
    logger_log(LOG_LEVEL_ERR, kModule, "PC: Section %s has invalid start_time or stop_time (HH:MM expected)", sn);
    return -1;
  }
  bool targets = !s->community_lists.empty() || !s->user_domains.empty() || !s->user_subnets.empty() ||
                 !s->user_lists.empty();
  if (targets) {
    char name[128];
    for (const auto &l : s->community_lists) {
      if (!lists_community_name_is_valid(l.c_str())) {
        logger_log(LOG_LEVEL_WARN, kModule, "PC: Section %s: invalid community list name '%s', skipping", sn, l.c_str());
        continue;
      }
      pc_nft_add_target_rules(b, s, pc_dns_set_name_community(name, s->uci_name.c_str(), l.c_str()), v6, true);
    }
    if (!s->user_domains.empty()) pc_nft_add_target_rules(b, s, nft_section_set_name("pc_dns_%s_user", s->uci_name.c_str()), v6, true);
    if (!s->user_subnets.empty())
      pc_nft_add_target_rules(b, s, nft_section_set_name("pc_usr_%s_subnets", s->uci_name.c_str()), v6, false);
    for (const auto &l : s->user_lists)
      pc_nft_add_target_rules(b, s, pc_dns_set_name_user_mixed(name, s->uci_name.c_str(), l.c_str(), list_name_from_url(l.c_str()).c_str()),
                              v6, true);
    logger_log(LOG_LEVEL_INFO, kModule, "PC: Created timed block rules for section %s", sn);
    return 0;
  }
  sources src = section_sources(s);
  if (!src.ip && !src.mac) {
    logger_log(LOG_LEVEL_WARN, kModule, "PC: Section %s has no targets and no sources, skipping", sn);
    return 0;
  }
  if (r == -2) {
    logger_log(LOG_LEVEL_WARN, kModule, "PC: invalid weekday token '%s' in section %s, skipping", bad.c_str(), sn);
    return -1;
  }
  rule_parts p;
  if (s->log_blocked) p.log = "log prefix \"PC_BLOCK_ALL: \" ";
  std::string set = nft_section_set_name("pc_src_%s", s->uci_name.c_str());
  if (src.ip) {
    p.src_match = "ip saddr", p.src_set = set;
    add_schedule(b, s, p, t);
    if (v6) {
      p.src_match = "ip6 saddr", p.src_set = set + "6";
      add_schedule(b, s, p, t);
    }
  }
  if (src.mac) {
    p.src_match = "ether saddr", p.src_set = nft_section_set_name("pc_srcmac_%s", s->uci_name.c_str());
    add_schedule(b, s, p, t);
  }
  logger_log(LOG_LEVEL_INFO, kModule, "PC: Created block-all rules for section %s", sn);
  return 0;
}
