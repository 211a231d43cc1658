// The JSON assertions of the self-test groups.
#include "selftest/json_assertions.h"

#include <cstring>

json_object *selftest_json_member(json_object *object, const char *key) {
  json_object *value = nullptr;
  if (!object || !key || !json_object_is_type(object, json_type_object)) return nullptr;
  if (!json_object_object_get_ex(object, key, &value)) return nullptr;
  return value;
}

bool selftest_json_member_equals(json_object *object, const char *key, const char *expected) {
  if (!expected) return false;
  json_object *value = selftest_json_member(object, key);
  return value && json_object_is_type(value, json_type_string) &&
         std::strcmp(json_object_get_string(value), expected) == 0;
}

json_object *selftest_find_by_tag(json_object *array, const char *tag) {
  if (!array || !tag || !json_object_is_type(array, json_type_array)) return nullptr;
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    json_object *element = json_object_array_get_idx(array, i);
    if (selftest_json_member_equals(element, "tag", tag)) return element;
  }
  return nullptr;
}

bool selftest_array_has_string(json_object *array, const char *text) {
  if (!array || !text || !json_object_is_type(array, json_type_array)) return false;
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    json_object *element = json_object_array_get_idx(array, i);
    if (json_object_is_type(element, json_type_string) && std::strcmp(json_object_get_string(element), text) == 0)
      return true;
  }
  return false;
}

bool selftest_json_has_string(json_object *value, const char *text) {
  if (value && text && json_object_is_type(value, json_type_string))
    return std::strcmp(json_object_get_string(value), text) == 0;
  return selftest_array_has_string(value, text);
}

bool selftest_json_member_int_equals(json_object *object, const char *key, int64_t expected) {
  json_object *value = selftest_json_member(object, key);
  return value && json_object_is_type(value, json_type_int) && json_object_get_int64(value) == expected;
}

bool selftest_json_member_bool_equals(json_object *object, const char *key, bool expected) {
  json_object *value = selftest_json_member(object, key);
  return value && json_object_is_type(value, json_type_boolean) &&
         static_cast<bool>(json_object_get_boolean(value)) == expected;
}

bool selftest_json_member_absent(json_object *object, const char *key) {
  return object && json_object_is_type(object, json_type_object) && !selftest_json_member(object, key);
}

int selftest_json_array_length(json_object *object, const char *key) {
  json_object *value = selftest_json_member(object, key);
  if (!value || !json_object_is_type(value, json_type_array)) return -1;
  return static_cast<int>(json_object_array_length(value));
}
