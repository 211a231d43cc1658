// Checks of the configuration loader that look across options or sections:
// the engine's global exclusion lists (domains and addresses no section may
// steer), references from engine and settings options to routing sections,
// and targets claimed by two sections for the same devices.
#pragma once

#include <json-c/json.h>

#include <string>

#include "config/config_record.h"

enum global_exclude_kind : int { GLOBAL_EXCLUDE_DOMAIN = 0, GLOBAL_EXCLUDE_IP = 1 };

// "regexp:"/"keyword:" with a pattern, "full:" with a host name, or a host name.
bool global_exclude_domain_valid(const char *text);
// The text of a list option (values joined by "\n") split on blanks, tabs and
// newlines; valid entries are appended, each invalid one is warned about.
// The number of invalid entries.
int global_excludes_parse_list(const char *text, config_list &list, global_exclude_kind kind);
// The same for a free-text option: one or more entries a line, comments after
// '#' or ';'.
int global_excludes_parse_text(const char *text, config_list &list, global_exclude_kind kind);
// Fills the global-exclude lists and texts of the record (the engine
// options step of the loader).
void config_load_global_excludes(config_record *config);

// 1 for an IP literal or a non-empty text of ASCII letters, digits and
// ". - / :", else 0.
int config_is_valid_host_or_ip(const char *text);
// The entries of a free text as a list: lines, '#' comments, blanks; in
// domain mode "regexp:", "keyword:" and "full:" lines are one entry.
config_list section_text_to_list(const char *text, bool domain_mode);
// At least one entry of list_source_ips is an IP or CIDR.
bool section_has_source_ips(const section_record *section);
// Distinct canonical entries of list_source_ips (0 without source addresses).
int section_source_ip_count(const section_record *section);

// Clears a reference that names no enabled non-block section (WARN with the
// label); an empty value is cleared silently when clear_empty is set.
void config_check_section_reference(const config_record *config, config_text &field, const char *label,
                                    bool clear_empty);

// Targets claimed by two enabled non-block sections for the same devices:
// one ERR line per hit; the number of hits.
int config_count_duplicate_targets(const config_record *config);
