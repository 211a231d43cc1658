// Rule sets walked token by token, the memory of one block and one entry
// whatever their size: copied again with their names in ASCII form, copied
// with only the entries a section's list may hand the engine, or inspected
// for the kinds of keys their rules hold.
#pragma once

#include <cstdint>

#include "core/file_utils.h"
#include "core/json_pull.h"
#include "lists/ruleset_writer.h"

struct ruleset_copy_result {
  json_pull_error error = json_pull_error::none;
  bool object = false;        // the document is a JSON object
  bool version_seen = false;  // its top object has a "version" member
  int converted = 0;          // names put into their ASCII form
  bool ok() const { return error == json_pull_error::none; }
};

// Reads a JSON document and, with an output, writes it again token by token
// (no white space), the internationalised names of every "domain" and
// "domain_suffix" array of its rules (nested logical rules included) in
// their ASCII form; every other member is carried over as it is, numbers
// and literals as written. Without an output it only reads and counts.
ruleset_copy_result ruleset_copy_idn(json_pull_reader &in, file_atomic_writer *out);

// What a checked copy of a rule set keeps: ranges (a subnet list), or the
// four domain keys and ranges (a mixed list). Every other member is dropped.
enum class ruleset_keep : uint8_t { ranges, names_and_ranges };

struct ruleset_check_result {
  json_pull_error error = json_pull_error::none;
  int names = 0;      // names kept
  int ranges = 0;     // ranges kept
  int filtered = 0;   // ranges dropped
  int converted = 0;  // exact names put into their ASCII form
  // Nothing of the source would be dropped, moved to another key or
  // converted: the source serves as its own copy.
  bool same = true;
  bool ok() const { return error == json_pull_error::none; }
};

// The entries of the rules of the rule set at `source`, checked: a range
// must be valid (DEBUG "Filtered invalid CIDR from %s: %.64s" for another,
// "(null)" for a value that is no string); a name is sorted into its key
// (lists_domain_entry_key, WARN for a refused one), an exact name put into
// its ASCII form. With a writer every kept entry is written to it; without
// one the read stops at the first entry the copy would change (same false)
// and nothing is logged.
ruleset_check_result ruleset_check_entries(const char *source, ruleset_keep keep, ruleset_writer *out);

struct ruleset_kinds {
  json_pull_error error = json_pull_error::none;
  bool has_domain = false;  // a rule holds something under a domain key
  bool has_ip = false;      // ... under "ip_cidr", "ip_is_private" or "ip_accept_any"
  bool ok() const { return error == json_pull_error::none; }
};

// The kinds of keys the rules of the rule set at `path` hold something
// under (a non-empty array or string, true, or any other value but null and
// false), nested logical rules included.
ruleset_kinds ruleset_classify(const char *path);
