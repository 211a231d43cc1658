// The one reader of the custom sing-box fragment files' inbounds: the
// configuration loader takes their tags, the bus status lists them.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <string>

#include "platform/function_ref.h"

// Visits, in directory order, every entry of dir whose name is longer than
// ".json" and ends in it, that is a regular file of 1 to max_bytes bytes,
// that take_file (when given) accepts, and whose text is a JSON object with
// an array "inbounds". For each object in that array with a non-empty string
// "tag" other than "tproxy-in" and "tproxy-in6": visit(file name, tag,
// inbound). Unreadable or unparsable files are skipped silently; so is a
// directory that does not open.
void custom_inbounds_visit(const std::string &dir, size_t max_bytes,
                           function_ref<bool(const char *file)> take_file,
                           function_ref<void(const char *file, const char *tag, json_object *inbound)> visit);
