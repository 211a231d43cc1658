// JSON helpers shared by the tests that check documents: parse a literal
// (failing the test when it does not parse) and print one compactly.
#pragma once

#include <json-c/json.h>

#include <string>

#include "platform/json_ptr.h"

json_ptr parse(const char *text);
std::string compact(json_object *value);
