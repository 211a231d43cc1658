// JSON helpers shared by the tests (see json_test_util.h).
#include "json_test_util.h"

#include <gtest/gtest.h>

#include "core/json_helpers.h"

json_ptr parse(const char *text) {
  json_ptr v(json_tokener_parse(text));
  EXPECT_TRUE(v) << text;
  return v;
}

std::string compact(json_object *value) { return json_to_text(value); }
