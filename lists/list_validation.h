// What a list line is (address or range, host name, nothing usable), bounded
// text scans for the format sniffing, and the sorting of domain entries into
// the four domain keys of an engine rule.
#pragma once

#include <json-c/json.h>

#include <string>
#include <string_view>

#include "core/validators.h"

// 0 for none, empty or a comment ('#', ';'), else lists_is_valid_ip_or_cidr.
int lists_is_valid_cidr_line(const char *text);
int lists_is_valid_cidr_line(std::string_view text);
// 0 nothing usable, 1 host name, 2 address or range.
int lists_line_kind(const char *text);
int lists_line_kind(std::string_view text);
// The pattern starts at pos and fits before end. 1 / 0.
int lists_text_has_prefix_at(const char *pos, const char *end, const char *pattern);
// The pattern starts somewhere from pos on before the next newline and fits
// before end. 1 / 0.
int lists_text_line_contains(const char *pos, const char *end, const char *pattern);

// The rule key a domain entry goes under and its text there: "regexp:",
// "keyword:" and "full:" pick their key (text: the rest, as written),
// anything else is a suffix in its ASCII form (text: the entry, or `ascii`
// holding its converted form). None for an entry with nothing after its
// prefix and for a suffix that is no host name (logged WARN "Skipping
// invalid domain entry: %s" when `warn`).
const char *lists_domain_entry_key(std::string_view entry, std::string_view &text, std::string &ascii, bool warn);
// lists_domain_entry_key, the entry appended to its key's array. Arrays are
// borrowed.
void lists_singbox_sort_domain_entry(const char *entry, json_object *domain_suffix, json_object *domain_regex,
                                     json_object *domain_keyword, json_object *domain);
// Moves each non-empty array into the rule (suffix, regex, keyword, full, in
// that order) and releases every array given.
void lists_singbox_fill_domain_rule(json_object *rule, json_object *domain_suffix, json_object *domain_regex,
                                    json_object *domain_keyword, json_object *domain);
