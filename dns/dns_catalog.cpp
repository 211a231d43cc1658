// DNS catalog lookups and the merge. The catalog reader itself belongs to DNS
// management, which this build does not have yet: validation reports "not valid".
#include "dns/dns_catalog.h"

#include <strings.h>

#include <cstring>

#include "core/json_helpers.h"
#include "core/unavailable.h"

namespace {

constexpr const char *k_dns_types[] = {"udp", "tcp", "doh", "dot", "doq", "h3"};

bool array_has_ci(json_object *array, const char *value) {
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; ++i) {
    json_object *v = json_object_array_get_idx(array, i);
    if (json_object_is_type(v, json_type_string) && strcasecmp(json_object_get_string(v), value) == 0) return true;
  }
  return false;
}

bool array_has_exact(json_object *array, const char *value) {
  if (array == nullptr || !json_object_is_type(array, json_type_array)) return false;
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; ++i) {
    json_object *v = json_object_array_get_idx(array, i);
    if (json_object_is_type(v, json_type_string) && strcmp(json_object_get_string(v), value) == 0) return true;
  }
  return false;
}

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

bool dns_catalog_merge_documents(json_object *result, json_object *existing) {
  json_object *rs = json_member(result, "servers");
  json_object *es = json_member(existing, "servers");
  if (!rs || !es || !json_object_is_type(rs, json_type_array) || !json_object_is_type(es, json_type_array))
    return false;
  size_t n = json_object_array_length(es);
  for (size_t i = 0; i < n; ++i) {
    json_object *server = json_object_array_get_idx(es, i);
    const char *value = json_get_string(server, "value");
    if (value == nullptr) return false;
    if (dns_catalog_find_server(rs, value) != nullptr) continue;
    json_ptr copy = dns_catalog_clone_json(server);
    if (!copy || json_object_array_add(rs, copy.get()) != 0) return false;
    copy.release();
  }
  json_object *rr = json_member(result, "recovery");
  json_object *er = json_member(existing, "recovery");
  if (!rr || !er || !json_object_is_type(rr, json_type_object) || !json_object_is_type(er, json_type_object))
    return false;
  bool ok = true;
  json_object_object_foreach(er, proto, entries) {
    if (!ok) break;
    if (dns_type_index(proto) < 0 || !json_object_is_type(entries, json_type_array)) {
      ok = false;
      break;
    }
    json_object *target = json_member(rr, proto);
    if (target == nullptr) {
      json_object *fresh = json_object_new_array();
      if (fresh == nullptr || json_object_object_add(rr, proto, fresh) != 0) {
        json_object_put(fresh);
        ok = false;
        break;
      }
      target = fresh;
    }
    if (!json_object_is_type(target, json_type_array)) {
      ok = false;
      break;
    }
    size_t m = json_object_array_length(entries);
    for (size_t i = 0; i < m && ok; ++i) {
      json_object *v = json_object_array_get_idx(entries, i);
      if (!json_object_is_type(v, json_type_string)) continue;
      json_object *server = dns_catalog_find_server(rs, json_object_get_string(v));
      if (server == nullptr || !array_has_exact(json_member(server, "protocols"), proto)) continue;
      const char *canonical = json_get_string(server, "value");
      if (canonical == nullptr || array_has_ci(target, canonical)) continue;
      if (json_object_array_add(target, json_object_new_string(canonical)) != 0) ok = false;
    }
  }
  return ok;
}

int dns_catalog_merge(const char *existing, const char *base, std::string &out) {
  if (base == nullptr || strlen(base) > DNS_CATALOG_TEXT_MAX) return -1;
  json_ptr base_doc = json_parse_strict(base);
  if (!base_doc || !dns_catalog_json_is_valid(base_doc.get())) return -1;
  json_ptr result = dns_catalog_clone_json(base_doc.get());
  if (!result) return -1;
  if (existing != nullptr && strlen(existing) > DNS_CATALOG_TEXT_MAX) existing = nullptr;
  if (existing != nullptr) {
    json_ptr existing_doc = json_parse_strict(existing);
    if (!existing_doc || !dns_catalog_json_is_valid(existing_doc.get())) return -1;
    if (!dns_catalog_merge_documents(result.get(), existing_doc.get())) return -1;
  }
  if (!dns_catalog_json_is_valid(result.get())) return -1;
  std::string text = json_to_text(result.get(), JSON_C_TO_STRING_PRETTY);
  if (text.empty()) return -1;
  text.push_back('\n');
  if (text.size() + 1 > DNS_CATALOG_TEXT_MAX) return -1;
  out = std::move(text);
  return 0;
}
