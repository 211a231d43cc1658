// DNS catalog lookups. The catalog reader itself belongs to DNS management,
// which this build does not have yet: validation reports "not valid".
#include "dns/dns_catalog.h"

#include <strings.h>

#include <cstring>

#include "core/unavailable.h"

namespace {
constexpr const char *k_dns_types[] = {"udp", "tcp", "doh", "dot", "doq", "h3"};
}  // namespace

int dns_type_index(const char *type) {
  if (type == nullptr) return -1;
  for (int i = 0; i < 6; ++i) {
    if (strcmp(type, k_dns_types[i]) == 0) return i;
  }
  return -1;
}

int dns_catalog_json_is_valid(json_object *) {
  feature_unavailable("dns_manager", "DNS catalog validation");
  return 0;
}

json_ptr dns_catalog_clone_json(json_object *value) {
  if (value == nullptr) return nullptr;
  const char *text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
  if (text == nullptr) return nullptr;
  return json_ptr(json_tokener_parse(text));
}

json_object *dns_catalog_find_server(json_object *servers, const char *value) {
  if (servers == nullptr || value == nullptr || !json_object_is_type(servers, json_type_array)) return nullptr;
  size_t n = json_object_array_length(servers);
  for (size_t i = 0; i < n; ++i) {
    json_object *server = json_object_array_get_idx(servers, i);
    json_object *v = nullptr;
    if (!json_object_object_get_ex(server, "value", &v) || !json_object_is_type(v, json_type_string)) continue;
    if (strcasecmp(json_object_get_string(v), value) == 0) return server;
  }
  return nullptr;
}
