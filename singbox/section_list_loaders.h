// The list loaders of one routing section: its domain, subnet, mixed and community
// lists become rule sets on the section's route rule, with the DNS rules
// that answer their domains (FakeIP, or the section's own resolver).
#pragma once

#include <string>
#include <vector>

#include "lists/ruleset_files.h"
#include "singbox/singbox_config_model.h"

struct apply_build;
struct config_record;
struct section_build;
struct section_record;

// 0 after a run (also when nothing was attached), -1 for missing arguments.
int section_load_domain_lists(singbox_config *doc, const section_record *section, const section_build &b, int rule_index,
                              const char *resolver, const char *detour, const config_record *config,
                              const apply_build &build);
// Mixed lists (domains and ranges in one set); on 1.14 engines each list is
// inspected so its DNS rule matches by name, by answer, or both.
int section_load_user_lists(singbox_config *doc, const section_record *section, const section_build &b, int rule_index,
                            const char *resolver, const config_record *config, const apply_build &build);
// Subnet lists match destination addresses only: no DNS rules. The build
// tells the IPv6 runtime (no configuration: IPv4 only).
void section_load_subnet_lists(singbox_config *doc, const section_record *section, const section_build &b, int rule_index,
                               const char *detour, const config_record *config, const apply_build &build);
void section_load_community_lists_with_dns(singbox_config *doc, const section_record *section, const section_build &b,
                                           int rule_index, const char *resolver, const config_record *config,
                                           const apply_build &build, bool inverted);

// A section's own subnets as the build reads them (the option user_subnets,
// or the tokens of user_subnets_text): blanks and comments dropped, the rest
// split into the ranges the build adds and those it skips.
struct section_subnet_entries {
  std::vector<std::string> valid;
  std::vector<std::string> invalid;
};
section_subnet_entries section_user_subnet_entries(const section_record *section, bool from_text);
// Why the build skips such an entry (the entry cut to 64 bytes).
std::string section_subnet_refusal(const std::string &entry);

// ---- fully routed clients and section exclusions ------------------------------

// The JSON rule set a list file is read through: a binary set's decompiled
// sidecar, a .json as it is (else its .srs sibling decompiled into it),
// other text converted as a mixed list. "" when there is none (ERR logged
// where that failed).
std::string lists_singbox_ruleset_json_path(const char *path);
// Hands the exclusion entries of a list file's rules (domain_suffix names,
// domain names as "full:" and the name, checked ip_cidr entries) to the
// sinks given (either may be empty), as the file is read: their number; -1
// when no rule set can be had for it (the caller names the list), or it
// cannot be read to its end (ERR logged) and the sinks then hold part of it:
// a list that failed is never an empty one.
int load_ruleset_into_arrays(const char *path, lists_entry_fn domains, lists_entry_fn cidrs);
// The per-section rule-set files of the excluded lists, and their tags.
std::string lists_singbox_excluded_lists_path(const section_record *section, bool ips);
std::string lists_singbox_excluded_lists_tag(const section_record *section, bool ips);
// Once per apply: the section's excluded lists gathered into its two files.
void lists_singbox_materialize_excluded_lists(const section_record *section, section_build &b);
// Registers the section's excluded-lists rule sets; the number of tags appended.
int lists_singbox_add_excluded_list_rule_sets(singbox_config *doc, json_object *tags, const section_record *section, const section_build &b);
// Appends the inverted sub-rules of the section's exclusions (0 to 3).
void lists_singbox_add_excluded_sub_rule(json_object *sub_rules, singbox_config *doc, const section_record *section, const section_build &b);
// The section's own rule for its fully routed clients, before its list rule.
void section_load_fully_routed_ips(singbox_config *doc, const section_record *section, section_build &b, const char *outbound_tag,
                                   const config_record *config, const apply_build &build);
