// The route of the stand-in's `run`: which outbound a connection takes,
// read from `route.rules`, `route.rule_set` and `route.final` as the engine
// reads them.
//
// Matchers: `inbound`, `network`, `ip_version`, `ip_cidr`, `ip_is_private`,
// `source_ip_cidr`, `source_ip_is_private`, `port`, `port_range`,
// `source_port`, `source_port_range`, `domain`, `domain_suffix`,
// `domain_keyword`, `domain_regex`, `rule_set` (inline rules and local
// source or binary files; `rule_set_ip_cidr_match_source`), `invert`, and
// logical `and`/`or` rules. Address and port matchers are OR inside their
// group (destination address, source address, destination port, source
// port) and AND across groups and with the rest; a `rule_set` counts as a
// destination (or, matched on the source, a source) address item.
//
// The stand-in does not sniff: a transparently proxied connection is known
// by its address only, so domain matchers match only a destination a
// client named (SOCKS or HTTP on a mixed inbound), and `protocol` never
// matches. Actions: `route` (with `override_address`/`override_port`),
// `reject`, `hijack-dns`; `sniff` is passed over. Every other matcher,
// action or option is logged once at load and never matches.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "json_value.h"

struct connection_meta {
  std::string inbound_type, inbound;  // "tproxy", "tproxy-in"
  std::string network;                // "tcp" or "udp"
  std::string source_ip;
  int source_port = 0;
  std::string destination_ip;  // IPv4 text, "" when only a name is known
  std::string domain;          // "" when only an address is known
  int destination_port = 0;

  // "a.b.c.d:port" or "name:port".
  std::string destination() const;
  std::string source() const;
};

struct route_decision {
  enum class verdict { route, reject, hijack_dns };
  verdict action = verdict::route;
  std::string outbound;
  std::string rule;  // "rule[3] => route(tag)", or "final"
  std::string override_address;
  int override_port = 0;
};

class route_table {
 public:
  // Reads the rules, rule sets and final outbound of the merged
  // configuration; a rule set it cannot read is logged and matches nothing.
  void load(const jvalue &config);
  route_decision select(const connection_meta &meta) const;

 private:
  std::vector<jvalue> rules_;
  std::map<std::string, std::vector<jvalue>> rule_sets_;
  std::string final_;
};
