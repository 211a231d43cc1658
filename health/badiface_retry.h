// The persisted bad-interface retry state of the runtime state document and
// its interface list text, as the bad-interface snapshot uses them.
#pragma once

#include <string>
#include <vector>

#include "platform/json_ptr.h"

constexpr size_t BADIFACE_LIST_MAX = 64;

// Names separated by blanks, tabs, CR or LF; duplicates skipped; at most 64
// (more are dropped with a log line). 0, or -1 for a null text.
int badiface_list_parse(const char *text, std::vector<std::string> &out);
// The state object, or an empty pointer when it cannot be loaded.
json_ptr badiface_state_load();
void badiface_prune_premium_refresh(json_object *state, const std::vector<std::string> &list);
// 0 on success, non-zero on failure.
int badiface_set_incidents(json_object *state, const char *list_text);
int badiface_state_save(json_object *state);
