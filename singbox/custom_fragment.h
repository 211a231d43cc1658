// The rules a user's sing-box fragment must pass before the editor lists it
// as valid, saves or deletes it: a safe file name, strict JSON, the shape of
// the members sing-box merges, the Mieru outbound fields, and a full engine
// check of the live configuration with the fragment in place or removed.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/json_ptr.h"

constexpr size_t CUSTOM_FRAGMENT_MAX = 1048576;
inline constexpr const char *CUSTOM_FRAGMENT_DIR = "/etc/kestrelix/sing-box.d";

struct custom_fragment_counts {
  unsigned inbounds = 0, outbounds = 0, route_rules = 0, dns_servers = 0, dns_rules = 0;
};

// 0 for 6..128 characters of [A-Za-z0-9._-] ending in ".json" without "..".
int custom_fragment_name_is_safe(const char *name);
// The fragment directory (0755) exists as a directory (not a link): 0, else -1.
int custom_fragment_dir_ensure();
// The whole fragment (regular file, no link, at most 1 MiB): 0, or -1 with
// errno (EINVAL unsafe name or no regular file, EFBIG too large, ENOENT).
int custom_fragment_read(const char *name, std::string *text);
int custom_fragment_parse_strict(const char *text, size_t length, json_ptr *out);
int custom_fragment_check_shape(json_object *fragment, std::string *message);
int custom_fragment_check_mieru(json_object *fragment, std::string *message);
void custom_fragment_counts_of(json_object *fragment, custom_fragment_counts *counts);
json_ptr custom_fragment_counts_json(const custom_fragment_counts &counts);
// Appends {name, size, mtime, valid, error?, sections}; -1 only without memory.
int custom_fragment_summary(const char *name, int64_t size, time_t mtime, json_object *files);
// Appends the distinct non-empty tags of member[] of a live file.
void custom_fragment_runtime_tags(const char *live_file, const char *member, json_object *tags);
// 1 accepted, 0 skipped, -1 failed; message says which. Without content the
// live configuration is checked without this fragment.
int custom_fragment_full_check(const char *name, const char *content, size_t length, std::string *message);
