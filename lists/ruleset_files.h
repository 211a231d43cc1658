// The small rule sets the section loaders write from entries gathered in
// memory, and the lookups that find a list's rule-set file again (the stage
// an apply is building first, then the live directory).
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <string>

// {"version":1,"rules":[rule]} from the entries (domains sorted into their
// four keys; ranges checked, bare addresses made /32 or /128). 0, or -1 when
// nothing usable remains or writing fails.
int lists_loader_write_domain_ruleset(const char *path, json_object *entries);
int lists_loader_write_ip_ruleset(const char *path, json_object *entries);
// The strings of a grouped JSON list file (one group, or all); none when the
// file is unreadable, not an object or yields nothing.
json_object *lists_converter_extract_json_list(const char *path, const char *group, bool aggregate_ipv4);
// <tag>.srs, else <tag>.json in the live directory. 0 / -1.
int lists_ruleset_live_path(const char *tag, std::string &out);
// A file in the staged directory (when set), else in the live one. 0 / -1.
int lists_find_ruleset_path(const char *file_name, std::string &out);
int singbox_find_staged_ruleset_json(const char *name, std::string &out);
// <name>.json (format 2) or <name>.srs (format 1). 0 / -1.
int lists_find_ruleset_file(const char *name, std::string &out, int *format);
// A local list converted (mixed converter) into <name>.json of the staged or
// live directory. 0 / -1.
int lists_convert_local_list_to_ruleset(const char *name, const char *source_path, std::string &out);
bool lists_is_wildcard_ruleset_file(const char *file_name);
int lists_detect_format_checked(const char *content, size_t size);
