// The DNS catalog format of dns-main.json and dns-bootstrap.json: an object
// with "servers" (objects with a "value" and a "protocols" array) and
// "recovery" (protocol name -> array of server values), and the small lookups
// the catalog merge of the JSON helpers uses.
#pragma once

#include <json-c/json.h>

#include "platform/json_ptr.h"

// 0..5 for "udp", "tcp", "doh", "dot", "doq", "h3" (exact), -1 otherwise.
int dns_type_index(const char *type);

// 1 when the catalog reader accepts the value as a valid DNS catalog.
int dns_catalog_json_is_valid(json_object *catalog);

// A copy made through the value's text form; none when printing fails.
json_ptr dns_catalog_clone_json(json_object *value);

// The first server object of the array whose "value" equals the text,
// ignoring case (borrowed), or none.
json_object *dns_catalog_find_server(json_object *servers, const char *value);
