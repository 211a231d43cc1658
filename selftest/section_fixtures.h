// Fixture records of the section self-test groups: a section or
// configuration record with the product's defaults, on which a group sets
// only the fields its cases name.
#pragma once

#include <initializer_list>

#include "config/config_record.h"
#include "platform/json_ptr.h"

// An enabled section with its UCI name and display name.
section_record_ptr selftest_section_new(const char *name, const char *display_name = nullptr);
config_record_ptr selftest_config_new();
// A JSON array of the strings, in order.
json_ptr selftest_string_array(std::initializer_list<const char *> items);
// The DNS tag of a section ("dns-<name>__section").
std::string selftest_section_dns_tag(const char *name);
// The document's dns.<key> / route.<key> member, or none.
json_object *selftest_doc_dns(json_object *doc, const char *key);
json_object *selftest_doc_route(json_object *doc, const char *key);
