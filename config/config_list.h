// The values of a list option: the strings in the order the option gave
// them. An empty list and a list the option never gave are the same value.
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

#include "platform/json_ptr.h"

using config_list = std::vector<std::string>;

// The list as a new JSON array of strings, for a document that carries it
// (sing-box configuration, status document, bus reply).
json_ptr config_list_to_json(const config_list &list);
// The strings of a JSON array, in order; none for anything but an array.
// Elements that are not strings are taken in their JSON text, as json-c
// gives them.
config_list config_list_from_json(json_object *array);
// Whether the list holds `value`.
bool config_list_has(const config_list &list, const std::string &value);
