// What the engine really runs: the live split directory merged into one
// document the way sing-box merges it, with lookups for the diagnostics; and
// the remembered selector choices kept in the runtime state document.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>

#include "platform/json_ptr.h"

struct singbox_runtime_view {
  json_ptr root;                 // the merged document (an object)
  uint32_t files_seen = 0;       // JSON files read
  uint32_t files_invalid = 0;    // files that were no object or could not merge
  std::string first_invalid;     // name of the first such file (255 characters)
};

// sing-box's merge of one file onto the files before it: objects merge per
// key, arrays concatenate (a non-array is appended as one element), an
// earlier scalar wins, a non-object onto an object cannot merge. 0, or -1
// with the target left unchanged.
int singbox_json_merge(json_object *target, json_object *source);

// Loads /tmp/kestrelix/sing-box.d (alphabetical); 0 also for a missing
// directory (empty root), -1 only when the root cannot be made.
int singbox_runtime_config_load(singbox_runtime_view *view);
void singbox_runtime_config_free(singbox_runtime_view *view);
json_object *singbox_runtime_get_object(const singbox_runtime_view *view, const char *key);
json_object *singbox_runtime_get_array(const singbox_runtime_view *view, const char *key);
json_object *singbox_config_dns_array(const singbox_runtime_view *view, const char *key);
json_object *singbox_json_find_tagged(json_object *array, const char *tag);

struct singbox_dns_server_info {
  bool found = false;
  std::string tag;              // 127
  std::string type;             // 31
  std::string server;           // 255
  int32_t server_port = 0;
  std::string path;             // 255
  std::string detour;           // 191
  std::string domain_resolver;  // 127
};
bool singbox_runtime_get_dns_server(const singbox_runtime_view *view, const char *tag, singbox_dns_server_info *out);
json_object *singbox_runtime_find_fakeip_server(const singbox_runtime_view *view);
bool singbox_runtime_fakeip_has_ipv6(const singbox_runtime_view *view);
// The running configuration holds an outbound of the section (through its
// status entry's tags when given, else its usual tags or its name).
bool singbox_runtime_has_section_outbound(const singbox_runtime_view *view, json_object *status_entry,
                                          const char *section_name);

// selector_preferences[selector] = member; `changed` when it differed. 0/-1.
int runtime_state_set_selector_preference(json_object *state, const char *selector, const char *member,
                                          bool *changed);
// 1 and the member (< 256 characters) when stored; else 0.
int runtime_state_get_selector_preference(json_object *state, const char *selector, std::string *member);
// 1 and bootstrap.whitelist_preferred_member (< 192 characters); else 0.
int runtime_state_get_whitelist_preferred_member(json_object *state, std::string *member);
