// sudoku:// links (a Base64URL JSON payload) and the rule naming the shared
// fields a Sudoku proxy may not carry.
#pragma once

#include "proxy/proxy_config.h"

#include <json-c/json.h>

#include <string_view>

// Exactly 8 characters: four "v", two "x" and two "p" in any case.
int sudoku_custom_table_valid(std::string_view text);
// The first shared field a Sudoku record may not carry, or nullptr.
const char *proxy_sudoku_unsupported_field(const ProxyConfig *record);
int sudoku_json_string(json_object *object, const char *key, const char **out, bool required);
int sudoku_json_bool(json_object *object, const char *key, bool *out);
