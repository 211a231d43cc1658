// The small JSON writers and value readers that the sing-box and the xray
// outbound emitters share.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>

#include "platform/json_ptr.h"

// Small JSON writers the emitters share (the value is taken even on failure).
bool sb_put(json_object *object, const char *key, json_object *value);
bool sb_put_string(json_object *object, const char *key, const std::string &value);
bool sb_put_int(json_object *object, const char *key, int64_t value);
bool sb_put_bool(json_object *object, const char *key, bool value);

// Items of a comma list, trimmed, empties dropped; none when no item is left.
json_ptr singbox_csv_to_array(const std::string &text);
// "<n>", "<n>s", "<n>m", "<n>h" within int32.
bool duration_parse_seconds(const std::string &text, int32_t *seconds);
