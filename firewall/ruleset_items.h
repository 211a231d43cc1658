// The plain content of rule sets (domains and address ranges) for the
// dnsmasq files and nft sets of sections without FakeIP and for the global
// excludes: any rule-set shape read into one item list, a per-work cache of
// parsed files keyed by path, kind and content digest, and an on-disk cache
// of binary rule sets so the engine's decompiler runs once per content.
#pragma once

#include <string>
#include <vector>

struct ruleset_items {
  std::vector<std::string> domains;
  std::vector<std::string> ranges;
};

enum ruleset_kind : int {
  RULESET_KIND_V2_JSON = 0,  // grouped community file, domain mode
  RULESET_KIND_SRS = 1,
  RULESET_KIND_JSON = 2,
};

// 32 lower-case hex digits of the file's MD5. 0 / -1.
int ruleset_file_md5_hex(const char *path, std::string &out);
int ruleset_items_parse_json(const char *path, ruleset_items &out);
// Domain mode keeps host names; address mode keeps ranges, IPv4 reduced to
// /24 networks; member picks one group.
int ruleset_items_parse_v2_json(const char *path, ruleset_items &out, bool address_mode, const char *member);
int ruleset_items_from_srs_cached(const char *path, ruleset_items &out);
// The main entry: a copy from the parsed-file cache, or a fresh parse.
int ruleset_items_load_cached(const char *path, int kind, ruleset_items &out);
void ruleset_items_cache_clear();
// 1 when the file is a JSON object whose "rules" array holds a rule with a
// non-empty "domain", "domain_suffix", "domain_keyword" or "domain_regex"
// array; 0 otherwise (also when unreadable).
int ruleset_json_has_domain_rules(const char *path);
// Finds (or makes from a local file) a user list's rule set and reads it.
int disable_fakeip_resolve_list_ruleset(const char *section, const char *reference, const char *tag,
                                        ruleset_items &out);
