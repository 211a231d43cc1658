// sudoku:// links (a Base64URL JSON payload) and the typed reads of its
// members.
#pragma once

#include "proxy/proxy_config.h"

#include <json-c/json.h>

#include <string_view>

int sudoku_json_string(json_object *object, const char *key, const char **out, bool required);
int sudoku_json_bool(json_object *object, const char *key, bool *out);
