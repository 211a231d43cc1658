// The small JSON assertions the self-test groups check generated documents
// with. Each tolerates missing or mistyped values: a document that lacks a
// member fails the assertion instead of crashing the group.
#pragma once

#include <json-c/json.h>

#include <cstdint>

// The object is present, the member exists, is a JSON string and equals the
// expected text (a missing expected text never matches).
bool selftest_json_member_equals(json_object *object, const char *key, const char *expected);
// The first element of the array whose "tag" equals the tag; none for a
// missing array, a missing tag or a value that is not an array.
json_object *selftest_find_by_tag(json_object *array, const char *tag);
// The value is an array and one of its elements is exactly that string.
bool selftest_array_has_string(json_object *array, const char *text);
// A string equals the text; anything else: selftest_array_has_string.
bool selftest_json_has_string(json_object *value, const char *text);

// Further member checks the groups share: an integer member of that value,
// a boolean member of that value, a member that is absent.
bool selftest_json_member_int_equals(json_object *object, const char *key, int64_t expected);
bool selftest_json_member_bool_equals(json_object *object, const char *key, bool expected);
bool selftest_json_member_absent(json_object *object, const char *key);
// The member under the key, or none (also for a value that is not an object).
json_object *selftest_json_member(json_object *object, const char *key);
// The number of elements of an array member; -1 when it is not an array.
int selftest_json_array_length(json_object *object, const char *key);
