// A reader for hand-written, almost-JSON objects (unquoted keys, single
// quotes, "=" for ":", bare words, trailing commas), used when strict JSON
// parsing of xhttp extra settings has failed. Escapes are never evaluated and
// bare numbers stay text.
#pragma once

#include "platform/json_ptr.h"

#include <string_view>

// A new JSON object, or none when the text is not a relaxed object.
json_ptr xhttp_extra_lenient_parse(std::string_view text);
// A new JSON value; none only when a nested object or array is malformed or
// nested too deeply.
json_ptr xhttp_lenient_value_parse(std::string_view text);
