// The DNS catalog format of dns-main.json and dns-bootstrap.json: an object
// with "servers" (objects with a "value" and a "protocols" array) and
// "recovery" (protocol name -> array of server values): the small lookups and
// the merge of a shipped catalog with the one already on the router.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <string>

#include "platform/json_ptr.h"

constexpr size_t DNS_CATALOG_TEXT_MAX = 131072;  // each catalog text, incl. the terminator

// 0..5 for "udp", "tcp", "doh", "dot", "doq", "h3" (exact), -1 otherwise.
int dns_type_index(const char *type);

// 1 when the catalog reader accepts the value as a valid DNS catalog.
int dns_catalog_json_is_valid(json_object *catalog);

// A copy made through the value's text form; none when printing fails.
json_ptr dns_catalog_clone_json(json_object *value);

// The first server object of the array whose "value" equals the text,
// ignoring case (borrowed), or none.
json_object *dns_catalog_find_server(json_object *servers, const char *value);

// Merge the servers and recovery entries the existing catalog adds into the
// base catalog; out = the merged catalog, pretty with a trailing newline.
// existing may be none. 0 / -1 (out untouched on failure).
int dns_catalog_merge(const char *existing, const char *base, std::string &out);
// The merge step on parsed catalogs, without validation: servers of existing
// whose "value" result lacks (ignoring case) are appended as copies, and each
// recovery value of existing whose server in result lists that protocol is
// appended once (result's own spelling). false on malformed input.
bool dns_catalog_merge_documents(json_object *result, json_object *existing);
