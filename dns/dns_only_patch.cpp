// The live DNS patch (see dns_only_patch.h).
#include "dns/dns_only_patch.h"

#include <cstring>
#include <optional>

#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"

namespace {

constexpr const char *kModule = "dns_recovery";

bool tag_is(json_object *entry, const char *tag) {
  const char *t = json_get_string(entry, "tag");
  return t && strcmp(t, tag) == 0;
}

int index_of(json_object *servers, const char *tag) {
  const size_t n = json_object_array_length(servers);
  for (size_t i = 0; i < n; ++i)
    if (tag_is(json_object_array_get_idx(servers, i), tag)) return static_cast<int>(i);
  return -1;
}

const char *type_of(json_object *server) { return json_get_string(server, "type"); }

bool preserve_originals(json_object *dns, json_object *servers, const dns_only_patch_request &q) {
  bool ok = false;
  json_object *main = dns_patch_find_tag(servers, "dns-main", q.patch_main, &ok);
  if (!ok) return false;
  json_object *bootstrap = dns_patch_find_tag(servers, "bootstrap-dns", false, &ok);
  if (!ok) return false;
  const bool main_needs_resolver = main && dns_server_needs_resolver(main);
  if (q.patch_bootstrap || (q.patch_main && main_needs_resolver)) {
    if (!bootstrap) return false;
    if (!dns_patch_ensure_server(servers, "dns-original-bootstrap", bootstrap, nullptr)) return false;
    if (dns_rule_ensure_inbound_route(dns, "dns-health-original-bootstrap-in", "dns-original-bootstrap") != 0)
      return false;
  }
  if (q.patch_main) {
    if (!dns_patch_ensure_server(servers, "dns-original-main", main, main_needs_resolver ? "dns-original-bootstrap" : ""))
      return false;
    if (dns_rule_ensure_inbound_route(dns, "dns-health-original-main-in", "dns-original-main") != 0) return false;
  }
  return true;
}

// "bootstrap-health-direct" refreshed as a resolver-less direct copy of the
// source tag (created from "bootstrap-dns" when missing).
bool refresh_health_direct(json_object *servers, const char *source_tag) {
  bool ok = false;
  json_object *bootstrap = dns_patch_find_tag(servers, "bootstrap-dns", true, &ok);
  if (!ok) return false;
  if (!dns_patch_ensure_server_detour(servers, "bootstrap-health-direct", bootstrap, "direct-out", &ok) || !ok)
    return false;
  return dns_patch_replace_server(servers, "bootstrap-health-direct", source_tag, true, "", true, "direct-out") == 0;
}

bool patch_bootstrap(json_object *servers, const dns_only_patch_request &q) {
  const char *b = q.bootstrap_tag.c_str();
  if (dns_patch_replace_server(servers, "bootstrap-dns", b, false, nullptr, false, nullptr) != 0) return false;
  if (!refresh_health_direct(servers, b)) return false;
  bool ok = false;
  json_object *endpoint = dns_patch_find_tag(servers, "endpoint-dns", false, &ok);
  if (!ok) return false;
  const bool encrypted_main = q.main_type == "doh" || q.main_type == "dot" || q.main_type == "doq" ||
                              q.main_type == "h3";
  if (endpoint && encrypted_main &&
      dns_patch_replace_server(servers, "endpoint-dns", b, true, "", true, "direct-out") != 0)
    return false;
  return true;
}

bool patch_main(json_object *servers, const dns_only_patch_request &q) {
  const char *m = q.main_tag.c_str();
  bool ok = false;
  json_object *candidate = dns_patch_find_tag(servers, m, true, &ok);
  if (!ok || !type_of(candidate)) return false;
  const bool needs_resolver = dns_server_needs_resolver(candidate);
  if (needs_resolver && !refresh_health_direct(servers, "bootstrap-dns")) return false;
  if (dns_patch_replace_server(servers, "dns-main", m, false, nullptr, false, nullptr) != 0) return false;
  if (dns_patch_replace_server(servers, "dns-main-health-direct", m, true,
                               needs_resolver ? "bootstrap-health-direct" : "", true, "direct-out") != 0)
    return false;
  json_object *endpoint = dns_patch_find_tag(servers, "endpoint-dns", false, &ok);
  if (!ok) return false;
  if (endpoint && dns_patch_replace_server(servers, "endpoint-dns", needs_resolver ? "bootstrap-dns" : m, true, "",
                                           true, "direct-out") != 0)
    return false;
  return true;
}

}  // namespace

json_object *dns_patch_find_tag(json_object *servers, const char *tag, bool exactly_one, bool *ok) {
  size_t count = 0;
  json_object *found = nullptr;
  const size_t n = servers ? json_object_array_length(servers) : 0;
  for (size_t i = 0; i < n; ++i) {
    json_object *entry = json_object_array_get_idx(servers, i);
    if (!tag_is(entry, tag)) continue;
    if (++count == 1) found = entry;
  }
  if (count > 1 || (exactly_one && count == 0)) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only patch rejected: expected %s tag '%s', found %zu",
               exactly_one ? "exactly one" : "at most one", tag, count);
    if (ok) *ok = false;
    return nullptr;
  }
  if (ok) *ok = true;
  return found;
}

json_object *dns_server_copy_with_tag(json_object *server, const char *tag) {
  if (!tag || !*tag || !server || !json_object_is_type(server, json_type_object)) return nullptr;
  json_ptr copy = json_parse_object_strict(json_to_text(server));
  if (!copy || !json_put(copy.get(), "tag", json_object_new_string(tag))) return nullptr;
  return copy.release();
}

int dns_server_needs_resolver(json_object *server) {
  const char *type = type_of(server);
  if (!type) return 0;
  for (const char *t : {"https", "tls", "quic", "h3"})
    if (strcmp(type, t) == 0) return 1;
  return 0;
}

void json_set_or_delete_string(json_object *obj, const char *key, const char *text) {
  json_object_object_del(obj, key);
  if (text && *text) json_object_object_add(obj, key, json_object_new_string(text));
}

int dns_patch_replace_server(json_object *servers, const char *target_tag, const char *source_tag, bool set_resolver,
                             const char *resolver, bool set_detour, const char *detour) {
  bool ok = false;
  json_object *source = dns_patch_find_tag(servers, source_tag, true, &ok);
  if (!ok) return -1;
  size_t count = 0;
  const size_t n = json_object_array_length(servers);
  for (size_t i = 0; i < n; ++i) count += tag_is(json_object_array_get_idx(servers, i), target_tag) ? 1 : 0;
  if (count != 1) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only patch rejected: expected exactly one tag '%s', found %zu", target_tag,
               count);
    return -1;
  }
  json_object *copy = dns_server_copy_with_tag(source, target_tag);
  if (!copy) return -1;
  if (set_resolver) json_set_or_delete_string(copy, "domain_resolver", resolver);
  if (set_detour) json_set_or_delete_string(copy, "detour", detour);
  return json_object_array_put_idx(servers, static_cast<size_t>(index_of(servers, target_tag)), copy) == 0 ? 0 : -1;
}

json_object *dns_patch_ensure_server(json_object *servers, const char *tag, json_object *templ, const char *resolver) {
  bool ok = false;
  json_object *existing = dns_patch_find_tag(servers, tag, false, &ok);
  if (!ok) return nullptr;
  if (existing) return existing;
  json_object *copy = dns_server_copy_with_tag(templ, tag);
  if (!copy) return nullptr;
  if (resolver) json_set_or_delete_string(copy, "domain_resolver", resolver);
  json_object_array_add(servers, copy);
  return copy;
}

json_object *dns_patch_ensure_server_detour(json_object *servers, const char *tag, json_object *templ,
                                            const char *detour, bool *ok) {
  json_object *existing = dns_patch_find_tag(servers, tag, false, ok);
  if (!*ok || existing) return existing;
  json_object *copy = dns_server_copy_with_tag(templ, tag);
  if (!copy) {
    *ok = false;
    return nullptr;
  }
  if (detour) json_set_or_delete_string(copy, "detour", detour);
  json_object_array_add(servers, copy);
  return copy;
}

int dns_server_copy_fields(json_object *target, json_object *source, const char *resolver, const char *detour) {
  if (!target || !source || !json_get_string(source, "type") || !json_get_string(source, "server")) return -1;
  for (const char *key : {"type", "server", "server_port", "path"}) {
    json_object_object_del(target, key);
    if (json_object *value = json_member(source, key)) json_object_object_add(target, key, json_object_get(value));
  }
  json_object_object_del(target, "domain_resolver");
  if (resolver && *resolver) json_object_object_add(target, "domain_resolver", json_object_new_string(resolver));
  if (detour) json_set_or_delete_string(target, "detour", detour);
  return 0;
}

int dns_rule_ensure_inbound_route(json_object *dns, const char *inbound_tag, const char *server_tag) {
  json_object *rules = json_member(dns, "rules");
  if (!rules) {
    rules = json_object_new_array();
    json_object_object_add(dns, "rules", rules);
  }
  if (!json_object_is_type(rules, json_type_array)) return -1;
  const size_t n = json_object_array_length(rules);
  for (size_t i = 0; i < n; ++i) {
    json_object *rule = json_object_array_get_idx(rules, i);
    const char *inbound = json_get_string(rule, "inbound"), *server = json_get_string(rule, "server");
    if (inbound && server && strcmp(inbound, inbound_tag) == 0 && strcmp(server, server_tag) == 0) return 0;
  }
  json_object *rule = json_object_new_object();
  json_object_object_add(rule, "inbound", json_object_new_string(inbound_tag));
  json_object_object_add(rule, "action", json_object_new_string("route"));
  json_object_object_add(rule, "server", json_object_new_string(server_tag));
  json_object_object_add(rule, "disable_cache", json_object_new_boolean(1));
  // First, so it wins over the document's own rules.
  json_object *ordered = json_object_new_array();
  json_object_array_add(ordered, rule);
  for (size_t i = 0; i < n; ++i) json_object_array_add(ordered, json_object_get(json_object_array_get_idx(rules, i)));
  json_object_object_add(dns, "rules", ordered);
  return 0;
}

int dns_only_patch_document(json_object *doc, const dns_only_patch_request &q) {
  if (!q.patch_main && !q.patch_bootstrap) return -1;
  json_object *dns = json_member(doc, "dns");
  json_object *servers = json_member(dns, "servers");
  if (!dns || !json_object_is_type(dns, json_type_object) || !servers ||
      !json_object_is_type(servers, json_type_array)) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only patch rejected: invalid split DNS document");
    return -1;
  }
  if (q.keep_originals && !preserve_originals(dns, servers, q)) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only patch could not preserve temporary return profiles");
    return -1;
  }
  if (q.patch_bootstrap && !patch_bootstrap(servers, q)) return -1;
  if (q.patch_main && !patch_main(servers, q)) return -1;
  return 0;
}

int dns_only_patch_build(const char *snapshot_path, const char *staged_path, const dns_only_patch_request &q) {
  if (!q.patch_main && !q.patch_bootstrap) return -1;
  std::optional<std::string> text = file_read_all(snapshot_path);
  json_ptr doc = text ? json_parse_object_strict(*text) : json_ptr();
  if (!doc) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only patch rejected: invalid split DNS document");
    return -1;
  }
  if (dns_only_patch_document(doc.get(), q) != 0) return -1;
  // 0600 like every split file: a server text may carry a private profile
  // id. A text the memory refused stages nothing.
  const std::string out = json_to_text(doc.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  if (out.empty()) return -1;
  return file_write_atomic(staged_path, out, 0600) == 0 ? 0 : -1;
}
