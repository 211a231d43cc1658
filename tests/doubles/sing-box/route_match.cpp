// The stand-in's route (see route_match.h).
#include "route_match.h"

#include <arpa/inet.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <regex>
#include <set>

#include "build_info.h"
#include "rule_set.h"
#include "sockets.h"

namespace {

// Rule sets may name rule sets; deeper nesting than this is a loop.
constexpr int kMaxNesting = 8;

using rule_sets = std::map<std::string, std::vector<jvalue>>;

// Members a rule may carry that are not matchers: the action and its
// options, and the logical rule's own fields.
const std::set<std::string> kRuleFields = {"type",    "mode",   "rules",           "invert",
                                           "action",  "outbound", "override_address", "override_port",
                                           "sniffer", "timeout", "method",           "no_drop",
                                           "rule_set_ip_cidr_match_source"};
const std::set<std::string> kMatchers = {
    "inbound",        "network",           "ip_version",  "ip_cidr",         "ip_is_private", "source_ip_cidr",
    "source_ip_is_private", "port",        "port_range",  "source_port",     "source_port_range", "domain",
    "domain_suffix",  "domain_keyword",    "domain_regex", "rule_set"};
// Options of the route action the stand-in accepts without applying them.
const std::set<std::string> kUnappliedOptions = {"udp_disable_domain_unmapping", "udp_connect", "udp_timeout",
                                                 "tls_fragment", "tls_fragment_fallback_delay", "tls_record_fragment",
                                                 "tls_spoof", "tls_spoof_method", "network_strategy", "fallback_delay"};
const std::set<std::string> kActions = {"route", "reject", "hijack-dns", "sniff"};

void warn_once(const std::string &text) {
  static std::mutex mutex;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> lock(mutex);
  if (told.insert(text).second) log_line("WARN", "sing-box stand-in: route: " + text);
}

// A list field's values: the engine takes a bare value for a one-element list.
std::vector<const jvalue *> values_of(const jvalue &v) {
  std::vector<const jvalue *> out;
  if (v.is_array())
    for (const jvalue &item : v.items) out.push_back(&item);
  else
    out.push_back(&v);
  return out;
}

bool ipv4_of(const std::string &text, uint32_t &out) {
  in_addr a{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

// IPv6 prefixes never hold the stand-in's IPv4 connections.
bool cidr_contains(const std::string &cidr, const std::string &ip) {
  uint32_t addr = 0, net = 0;
  if (!ipv4_of(ip, addr)) return false;
  const size_t slash = cidr.find('/');
  if (!ipv4_of(cidr.substr(0, slash), net)) return false;
  const int bits = slash == std::string::npos ? 32 : atoi(cidr.c_str() + slash + 1);
  if (bits <= 0) return bits == 0;
  const uint32_t mask = bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1);
  return (addr & mask) == (net & mask);
}

bool is_private(const std::string &ip) {
  for (const char *range : {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                            "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32"})
    if (cidr_contains(range, ip)) return true;
  return false;
}

// "1000:2000", ":3000", "4000:".
bool in_port_range(const std::string &range, int port) {
  const size_t colon = range.find(':');
  if (colon == std::string::npos) return false;
  const int low = colon == 0 ? 0 : atoi(range.c_str());
  const int high = colon + 1 == range.size() ? 65535 : atoi(range.c_str() + colon + 1);
  return port >= low && port <= high;
}

std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool domain_item_matches(const std::string &key, const std::string &value, const std::string &domain) {
  if (domain.empty()) return false;
  const std::string v = lower(value);
  if (key == "domain") return domain == v;
  if (key == "domain_keyword") return domain.find(v) != std::string::npos;
  if (key == "domain_regex") {
    try {
      return std::regex_search(domain, std::regex(value));
    } catch (const std::regex_error &) {
      return false;  // the check refuses such a rule before a run
    }
  }
  // domain_suffix: ".example.com" only below it, "example.com" itself too.
  if (v.empty()) return false;
  if (v[0] == '.') return domain.size() > v.size() && domain.compare(domain.size() - v.size(), v.size(), v) == 0;
  return domain == v ||
         (domain.size() > v.size() && domain.compare(domain.size() - v.size() - 1, v.size() + 1, "." + v) == 0);
}

struct match_groups {
  bool destination_items = false, destination = false;
  bool source_items = false, source = false;
  bool port_items = false, port = false;
  bool source_port_items = false, source_port = false;
  bool rest = true;

  bool all() const {
    return rest && (!destination_items || destination) && (!source_items || source) && (!port_items || port) &&
           (!source_port_items || source_port);
  }
};

bool rule_matches(const jvalue &rule, const connection_meta &m, const rule_sets &sets, bool ip_on_source, int depth);

// A rule set matches when one of its rules does.
bool rule_set_matches(const jvalue &tags, const connection_meta &m, const rule_sets &sets, bool ip_on_source,
                      int depth) {
  if (depth >= kMaxNesting) return false;
  for (const jvalue *tag : values_of(tags)) {
    auto it = sets.find(tag->s);
    if (it == sets.end()) continue;
    for (const jvalue &r : it->second)
      if (rule_matches(r, m, sets, ip_on_source, depth + 1)) return true;
  }
  return false;
}

void match_member(const std::string &key, const jvalue &value, const jvalue &rule, const connection_meta &m,
                  const rule_sets &sets, bool ip_on_source, int depth, match_groups &g) {
  const std::string &address = ip_on_source ? m.source_ip : m.destination_ip;
  const auto any = [&](const std::function<bool(const jvalue &)> &test) {
    for (const jvalue *v : values_of(value))
      if (test(*v)) return true;
    return false;
  };
  if (key.rfind("domain", 0) == 0) {
    g.destination_items = true;
    g.destination = g.destination || any([&](const jvalue &v) { return domain_item_matches(key, v.s, lower(m.domain)); });
  } else if ((key == "ip_is_private" || key == "source_ip_is_private") && !value.b) {
    // false is no matcher at all
  } else if (key == "ip_cidr" || key == "ip_is_private") {
    g.destination_items = true;
    g.destination = g.destination || (key == "ip_cidr" ? any([&](const jvalue &v) { return cidr_contains(v.s, address); })
                                                       : value.b && is_private(address));
  } else if (key == "source_ip_cidr" || key == "source_ip_is_private") {
    g.source_items = true;
    g.source = g.source || (key == "source_ip_cidr" ? any([&](const jvalue &v) { return cidr_contains(v.s, m.source_ip); })
                                                    : value.b && is_private(m.source_ip));
  } else if (key == "port" || key == "port_range") {
    g.port_items = true;
    g.port = g.port || any([&](const jvalue &v) {
               return key == "port" ? atoi(v.s.c_str()) == m.destination_port : in_port_range(v.s, m.destination_port);
             });
  } else if (key == "source_port" || key == "source_port_range") {
    g.source_port_items = true;
    g.source_port = g.source_port || any([&](const jvalue &v) {
                      return key == "source_port" ? atoi(v.s.c_str()) == m.source_port : in_port_range(v.s, m.source_port);
                    });
  } else if (key == "rule_set") {
    const jvalue *on_source = rule.get("rule_set_ip_cidr_match_source");
    const bool source = ip_on_source || (on_source && on_source->b);
    bool &items = source ? g.source_items : g.destination_items;
    bool &hit = source ? g.source : g.destination;
    items = true;
    hit = hit || rule_set_matches(value, m, sets, source, depth);
  } else if (key == "inbound") {
    g.rest = g.rest && any([&](const jvalue &v) { return v.s == m.inbound; });
  } else if (key == "network") {
    g.rest = g.rest && any([&](const jvalue &v) { return v.s == m.network; });
  } else if (key == "ip_version") {
    g.rest = g.rest && !m.destination_ip.empty() && value.s == "4";
  } else if (!kRuleFields.count(key) && !kUnappliedOptions.count(key)) {
    g.rest = false;  // logged when the configuration was loaded
  }
}

bool rule_matches(const jvalue &rule, const connection_meta &m, const rule_sets &sets, bool ip_on_source, int depth) {
  const jvalue *invert = rule.get("invert");
  const bool inverted = invert && invert->b;
  if (rule.str("type") == "logical") {
    const bool all = rule.str("mode") == "and";
    bool result = all;
    if (const jvalue *subs = rule.get("rules"))
      for (const jvalue *sub : values_of(*subs)) {
        const bool hit = rule_matches(*sub, m, sets, ip_on_source, depth);
        if (all && !hit) result = false;
        if (!all && hit) result = true;
      }
    return result != inverted;
  }
  match_groups g;
  for (const auto &[key, value] : rule.members) match_member(key, value, rule, m, sets, ip_on_source, depth, g);
  return g.all() != inverted;
}

// Names, once, what a rule holds that the stand-in does not match.
void report_unmatched(const jvalue &rule, const std::string &where) {
  if (rule.str("type") == "logical") {
    if (const jvalue *subs = rule.get("rules"))
      for (const jvalue *sub : values_of(*subs)) report_unmatched(*sub, where);
    return;
  }
  for (const auto &member : rule.members) {
    const std::string &key = member.first;
    if (key == "protocol")
      warn_once(where + ": protocol needs sniffing, which the stand-in does not do; the rule never matches");
    else if (kUnappliedOptions.count(key))
      warn_once(where + ": route option " + key + " is not applied by the stand-in");
    else if (!kMatchers.count(key) && !kRuleFields.count(key))
      warn_once(where + ": " + key + " is not implemented; the rule never matches");
  }
}

std::vector<jvalue> read_rule_set(const jvalue &set) {
  const std::string tag = set.str("tag"), type = set.str("type");
  std::vector<jvalue> rules;
  if (type == "inline" || (type.empty() && set.get("rules"))) {
    if (const jvalue *inline_rules = set.get("rules"))
      for (const jvalue *r : values_of(*inline_rules)) rules.push_back(*r);
  } else if (type == "local") {
    if (std::string err = rule_set_read_rules(set.str("path"), set.str("format"), rules); !err.empty())
      warn_once("rule-set " + tag + ": " + err + "; it matches nothing");
  } else {
    warn_once("rule-set " + tag + ": type " + type + " is not implemented; it matches nothing");
  }
  for (const jvalue &r : rules) report_unmatched(r, "rule-set " + tag);
  return rules;
}

std::string action_of(const jvalue &rule) {
  const std::string action = rule.str("action");
  return action.empty() ? "route" : action;
}

}  // namespace

std::string connection_meta::destination() const {
  return (destination_ip.empty() ? domain : destination_ip) + ":" + std::to_string(destination_port);
}

std::string connection_meta::source() const { return source_ip + ":" + std::to_string(source_port); }

void route_table::load(const jvalue &config) {
  const jvalue *route = config.get("route");
  if (const jvalue *sets = route ? route->get("rule_set") : nullptr)
    for (const jvalue *set : values_of(*sets)) rule_sets_[set->str("tag")] = read_rule_set(*set);
  if (const jvalue *rules = route ? route->get("rules") : nullptr)
    for (const jvalue *rule : values_of(*rules)) rules_.push_back(*rule);
  for (size_t i = 0; i < rules_.size(); ++i) {
    const std::string where = "rule[" + std::to_string(i) + "]";
    const std::string action = action_of(rules_[i]);
    if (!kActions.count(action)) warn_once(where + ": action " + action + " is not implemented; the rule is passed over");
    if (action == "sniff")
      warn_once(where + ": sniffing is not implemented; connections stay known by their address");
    report_unmatched(rules_[i], where);
  }
  final_ = route ? route->str("final") : "";
  const jvalue *outbounds = config.get("outbounds");
  if (final_.empty() && outbounds && !outbounds->items.empty()) final_ = outbounds->items[0].str("tag");
}

route_decision route_table::select(const connection_meta &meta) const {
  for (size_t i = 0; i < rules_.size(); ++i) {
    const jvalue &rule = rules_[i];
    const std::string action = action_of(rule);
    if (action == "sniff" || !kActions.count(action) || !rule_matches(rule, meta, rule_sets_, false, 0)) continue;
    route_decision d;
    d.rule = "rule[" + std::to_string(i) + "] => " + action;
    if (action == "reject") {
      d.action = route_decision::verdict::reject;
    } else if (action == "hijack-dns") {
      d.action = route_decision::verdict::hijack_dns;
    } else {
      d.outbound = rule.str("outbound");
      d.override_address = rule.str("override_address");
      d.override_port = static_cast<int>(number_of(rule.get("override_port"), 0));
      d.rule += "(" + d.outbound + ")";
    }
    return d;
  }
  route_decision d;
  d.outbound = final_;
  d.rule = "final";
  return d;
}
