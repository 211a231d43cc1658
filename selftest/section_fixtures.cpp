// Fixture records of the section self-test groups.
#include "selftest/section_fixtures.h"

#include "config/section_utils.h"
#include "selftest/json_assertions.h"

section_record_ptr selftest_section_new(const char *name, const char *display_name) {
  section_record_ptr section(new section_record());
  section->uci_name = name;
  section->display_name = display_name ? display_name : name;
  section->enabled = true;
  return section;
}

config_record_ptr selftest_config_new() { return config_record_ptr(new config_record()); }

json_ptr selftest_string_array(std::initializer_list<const char *> items) {
  json_ptr array(json_object_new_array());
  for (const char *item : items) json_object_array_add(array.get(), json_object_new_string(item));
  return array;
}

std::string selftest_section_dns_tag(const char *name) {
  char tag[SECTION_TAG_MAX] = "";
  section_format_dns_tag(name, tag, sizeof tag);
  return tag;
}

json_object *selftest_doc_dns(json_object *doc, const char *key) {
  return selftest_json_member(selftest_json_member(doc, "dns"), key);
}

json_object *selftest_doc_route(json_object *doc, const char *key) {
  return selftest_json_member(selftest_json_member(doc, "route"), key);
}
