// The sing-box configuration document: its sections and the small helpers
// the generators share, and the process-wide flag of the installed sing-box
// version that decides which newer keys a generator may write.
#pragma once

#include <json-c/json.h>

// The installed sing-box is version 1.14 or newer (read atomically; set by
// the component version check).
bool sing_box_version_is_1_14();

// On a rule object, "query_type" becomes ["A"], or ["A", "AAAA"] with AAAA.
void singbox_dns_rule_set_query_type(json_object *rule, bool with_aaaa);
