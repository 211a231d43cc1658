// The plain content of rule sets (domains and address ranges) for the
// dnsmasq files and nft sets of sections without FakeIP and for the global
// excludes: any rule-set shape read entry by entry, handed over one item at
// a time or held compactly (core/text_arena.h); a per-work cache of parsed
// files keyed by path, kind and content digest, whose items are shared, not
// copied; and an on-disk cache of binary rule sets so the engine's
// decompiler runs once per content. Every file is read whole or not at all:
// a file that ends early or is not JSON is a failure, never a shorter list.
#pragma once

#include <memory>
#include <string>

#include "core/text_arena.h"
#include "platform/function_ref.h"

struct ruleset_items {
  text_arena domains;  // checked host names in their ASCII form, a leading dot kept
  text_arena ranges;   // checked addresses and ranges
};
using ruleset_items_ptr = std::shared_ptr<const ruleset_items>;

enum ruleset_kind : int {
  RULESET_KIND_V2_JSON = 0,  // grouped community file, domain mode
  RULESET_KIND_SRS = 1,
  RULESET_KIND_JSON = 2,
};

enum ruleset_item_kind : unsigned {
  RULESET_ITEM_DOMAIN = 1,
  RULESET_ITEM_RANGE = 2,
};
// One checked item; false stops the read.
using ruleset_item_fn = function_ref<bool(ruleset_item_kind kind, text_ref text)>;

// ruleset_items_for_each: the callback stopped the read.
constexpr int RULESET_ITEMS_STOPPED = 1;

// What a binary rule set does when the engine's decompiler cannot read it.
constexpr const char *RULESET_NOT_DECOMPILED = "cannot be decompiled";

// Hands over the items of the kinds in `wanted` one at a time, in file
// order (a binary rule set's domains before its ranges): 0 once the whole
// file was read, RULESET_ITEMS_STOPPED, or -1 (ERR logged) when it could
// not be read whole, with what the file does in `failure` (when given);
// the items handed over before a failure are then to be dropped.
int ruleset_items_for_each(const char *path, int kind, unsigned wanted, ruleset_item_fn item,
                           const char **failure = nullptr);

// 32 lower-case hex digits of the file's MD5, read in 4096-byte blocks.
int ruleset_file_md5_hex(const char *path, std::string &out);
// The whole file held; 0, or -1 with `out` empty (ERR logged), also when
// the memory for it was refused.
int ruleset_items_parse_json(const char *path, ruleset_items &out);
// Domain mode keeps host names; address mode keeps ranges, IPv4 reduced to
// /24 networks; member picks one group.
int ruleset_items_parse_v2_json(const char *path, ruleset_items &out, bool address_mode, const char *member);
int ruleset_items_from_srs_cached(const char *path, ruleset_items &out);
// The main entry: the parsed-file cache's items for the file, shared, read
// first when the file is new or changed. 0, or -1 with what the file does
// in `failure` (when given).
int ruleset_items_load_cached(const char *path, int kind, ruleset_items_ptr &out, const char **failure = nullptr);
void ruleset_items_cache_clear();
// 1 when the file is a JSON object whose "rules" array holds a rule with a
// non-empty "domain", "domain_suffix", "domain_keyword" or "domain_regex"
// array; 0 otherwise (also when unreadable).
int ruleset_json_has_domain_rules(const char *path);

// Where a user list's rule set is and how to read it.
struct ruleset_source {
  std::string path;  // when not found: the file looked for
  int kind = RULESET_KIND_JSON;
  const char *failure = nullptr;  // when not found: what that file does
};
// Finds (or makes from a local file) a user list's rule set. 0 / -1.
int disable_fakeip_resolve_list_ruleset(const char *section, const char *reference, const char *tag, ruleset_source &out);
