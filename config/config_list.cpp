// List options and their JSON form (see config_list.h).
#include "config/config_list.h"

#include <algorithm>

json_ptr config_list_to_json(const config_list &list) {
  json_ptr array(json_object_new_array());
  if (!array) return array;
  for (const auto &value : list) json_object_array_add(array.get(), json_object_new_string(value.c_str()));
  return array;
}

config_list config_list_from_json(json_object *array) {
  config_list list;
  if (!array || !json_object_is_type(array, json_type_array)) return list;
  const size_t n = json_object_array_length(array);
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char *value = json_object_get_string(json_object_array_get_idx(array, i));
    list.emplace_back(value ? value : "");
  }
  return list;
}

bool config_list_has(const config_list &list, const std::string &value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
