// The one owner type for json-c objects: a unique_ptr that drops its
// reference with json_object_put.
#pragma once

#include <json-c/json.h>

#include <memory>

struct json_object_putter {
  void operator()(json_object *obj) const { json_object_put(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_object_putter>;
