// The entries of a rule-set file, or of a grouped list file, handed over one
// at a time as the file is read: a list of any size is read with the memory
// of one block and one entry, and every reader of a rule set (the engine's
// list attachment, the nft sets, the dnsmasq files, the counts) sees every
// entry the converter wrote, whatever the file's size.
//
// Shapes read:
//   rule set  {"version": n, "rules": [{"domain_suffix": ["a", ...], "ip_cidr": [...]}, ...]}
//             every string of an array member of a rule object, with the
//             member's name as the key;
//   grouped   {"group": ["a", "b"], ...}: every string of an array member of
//             the top object, with the member's name as the key.
// Strings anywhere else (a single string member, a nested rule, a number in
// an array) are passed over; an entry is never invented from them.
#pragma once

#include <string_view>

#include "core/json_pull.h"
#include "platform/function_ref.h"

enum ruleset_entry_scope : unsigned {
  RULESET_RULE_MEMBERS = 1,  // rules[i].<key>[j]
  RULESET_TOP_ARRAYS = 2,    // <key>[j] of the top object, "rules" excepted
};

// One entry: the scope it came from, its member's name, its text (an empty
// text is handed over too; valid only during the call). False stops the
// read.
using ruleset_entry_fn = function_ref<bool(ruleset_entry_scope scope, std::string_view key, std::string_view text)>;

struct ruleset_read_result {
  json_pull_error error = json_pull_error::none;  // none: the whole file was read
  bool stopped = false;     // the callback stopped the read
  bool rules_seen = false;  // the top object has a "rules" array
  bool top_object = false;  // the document is an object
  bool ok() const { return error == json_pull_error::none; }
};

// Reads the file (or text) and hands over the entries of the given scopes
// in document order. A file whose top value is not an object is read as one
// without entries.
ruleset_read_result ruleset_read_entries(const char *path, unsigned scopes, ruleset_entry_fn entry);
ruleset_read_result ruleset_read_entries_text(std::string_view text, unsigned scopes, ruleset_entry_fn entry);

// What a log line says after the file's name when the read failed.
inline const char *ruleset_read_error_text(const ruleset_read_result &r) { return json_pull_error_text(r.error); }
