// Small readers of a built sing-box document for the configuration tests.
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

inline json_object *member(json_object *o, const char *key) {
  json_object *v = nullptr;
  return o && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

inline std::string str(json_object *o, const char *key) {
  json_object *v = member(o, key);
  return v ? json_object_get_string(v) : "";
}

// The element of `array` whose "tag" is `tag`.
inline json_object *find_tagged(json_object *doc, const char *array, const std::string &tag) {
  json_object *items = member(doc, array);
  for (size_t i = 0; items && i < json_object_array_length(items); ++i)
    if (str(json_object_array_get_idx(items, i), "tag") == tag) return json_object_array_get_idx(items, i);
  return nullptr;
}

inline std::vector<std::string> strings_of(json_object *array) {
  std::vector<std::string> out;
  for (size_t i = 0; array && i < json_object_array_length(array); ++i)
    out.push_back(json_object_get_string(json_object_array_get_idx(array, i)));
  return out;
}
