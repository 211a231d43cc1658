// Conversion between JSON and blobmsg as the platform's converter does it:
// JSON text or json-c objects into blobmsg elements, and blobmsg back into
// json-c objects or into the text the platform's `ubus` command prints.
#pragma once

#include <json-c/json.h>

#include <memory>
#include <string>

#include "platform/blobmsg.h"
#include "platform/json_ptr.h"

// Adds one JSON value as an element named `name`: object -> table, array ->
// array, string -> string, boolean -> int8 0/1, an integer in int32 range ->
// int32, any other integer -> int64 (json-c clamps to the int64 range),
// double -> double, null -> unspec. False when the buffer failed or the value
// nests deeper than BLOBMSG_MAX_DEPTH.
bool blobmsg_add_json_element(blob_buf *b, const char *name, json_object *obj);
// Adds every member of a JSON object, in order, at the current level.
bool blobmsg_add_object(blob_buf *b, json_object *obj);
// Parses text whose top level must be an object (trailing text after it is
// ignored) and adds its members. False on bad syntax or another top level.
bool blobmsg_add_json_from_string(blob_buf *b, const char *json);

// A body (children of a DATA attribute, a table or an array) as a json-c
// object or array; nullptr when it nests too deep or memory runs out.
json_ptr blobmsg_body_to_json(const void *data, size_t len, bool table);
// One element's value (nullptr also stands for JSON null: check `ok`).
json_ptr blobmsg_value_to_json(const blob_attr *a, bool *ok);

// Prints a body as the `ubus` command does: indented (members one per line,
// TAB indentation, at most 16 tabs, empty containers as an empty framed
// line) or compact (one line, no spaces). No final newline. Doubles use %f,
// int8 prints as true/false. False when it nests deeper than
// BLOBMSG_MAX_DEPTH (out is then unspecified).
bool blobmsg_format_json_body(std::string *out, const void *data, size_t len, bool table, bool indent);
// A string quoted and escaped the way the command prints strings and keys.
void blobmsg_format_json_string(std::string *out, const char *s, size_t len);
