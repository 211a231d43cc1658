// The live DNS patch: the engine's split DNS document with only its DNS
// servers replaced (dns-main and its direct health copy, or the bootstrap,
// its direct copy and the endpoint resolver), every other member unchanged.
// In temporary mode the owner's servers are kept alongside under their own
// tags so the configured profile can still be probed and returned to.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <string>

struct dns_only_patch_request {
  std::string main_type;
  std::string main_server;
  std::string bootstrap_server;
  std::string main_tag;       // the server that becomes "dns-main"
  std::string bootstrap_tag;  // the server that becomes "bootstrap-dns"
  bool patch_main = false;
  bool patch_bootstrap = false;
  bool keep_originals = false;
};

// Reads the document at snapshot_path, patches it and saves it to
// staged_path. 0 or -1 (logged).
int dns_only_patch_build(const char *snapshot_path, const char *staged_path, const dns_only_patch_request &request);
// The same on a parsed document (changed in place).
int dns_only_patch_document(json_object *doc, const dns_only_patch_request &request);

// Helpers on the "servers" array and on server objects.
json_object *dns_patch_find_tag(json_object *servers, const char *tag, bool exactly_one, bool *ok);
int dns_patch_replace_server(json_object *servers, const char *target_tag, const char *source_tag, bool set_resolver,
                             const char *resolver, bool set_detour, const char *detour);
json_object *dns_patch_ensure_server(json_object *servers, const char *tag, json_object *templ, const char *resolver);
json_object *dns_patch_ensure_server_detour(json_object *servers, const char *tag, json_object *templ,
                                            const char *detour, bool *ok);
// A new object (owned by the caller), or none.
json_object *dns_server_copy_with_tag(json_object *server, const char *tag);
int dns_server_needs_resolver(json_object *server);
void json_set_or_delete_string(json_object *obj, const char *key, const char *text);
int dns_server_copy_fields(json_object *target, json_object *source, const char *resolver, const char *detour);
int dns_rule_ensure_inbound_route(json_object *dns, const char *inbound_tag, const char *server_tag);
