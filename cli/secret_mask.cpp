// Credential masking of printed engine configurations (see secret_mask.h).
#include "cli/secret_mask.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace {

// Keys that name a credential or an endpoint the owner keeps private.
const char *const kSecretKeys[] = {
    "secret", "server", "uuid", "server_name", "public_key", "password", "psk", "key", "sudoku_url",
    "fptn_access_token", "failover_fptn_access_token", "private_key", "header_protection_key",
    "awg_header_protection_key", "short_id", "pre_shared_key", "auth", "auth_str", "auth_string", "obfs",
    "username", "user", "token", "access_token", "authorization", "cookie", "proxy_authorization",
};
// Any key ending in one of these carries a credential too, whatever prefix
// the engine puts before it (peer keys, obfs passwords, API tokens).
const char *const kSecretSuffixes[] = {"password", "_key", "token", "secret", "_psk", "uuid"};
// Every value of these objects is masked: HTTP headers carry bearer tokens
// and cookies under names the engine does not fix.
const char *const kOpaqueObjects[] = {"headers"};

bool ends_with_ci(const char *text, const char *suffix) {
  size_t n = strlen(text), m = strlen(suffix);
  return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

bool in_list_ci(const char *key, const char *const *list, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (strcasecmp(key, list[i]) == 0) return true;
  return false;
}

json_object *masked_string(const char *text, size_t len) {
  if (len < 5) return json_object_new_string("***");
  return json_object_new_string((std::string("***") + std::string(text + len - 4, 4)).c_str());
}

// A replacement for a secret member's value, or none to search it further.
json_object *masked_value(json_object *value) {
  if (json_object_is_type(value, json_type_string))
    return masked_string(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
  if (json_object_is_type(value, json_type_array) && json_object_array_length(value) > 0)
    return json_object_new_string("***");
  return nullptr;
}

void mask_all_members(json_object *obj) {
  json_object_object_foreach(obj, key, value) {
    if (json_object *m = masked_value(value)) {
      json_object_object_add(obj, key, m);
    } else {
      cli_diagnostics_mask_secrets(value);
    }
  }
}

}  // namespace

int cli_diagnostics_key_is_secret(const char *key) {
  if (!key || !*key) return 0;
  if (in_list_ci(key, kSecretKeys, std::size(kSecretKeys))) return 1;
  for (const char *suffix : kSecretSuffixes)
    if (ends_with_ci(key, suffix)) return 1;
  return 0;
}

void cli_diagnostics_mask_secrets(json_object *value) {
  if (json_object_is_type(value, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(value); ++i)
      cli_diagnostics_mask_secrets(json_object_array_get_idx(value, i));
    return;
  }
  if (!json_object_is_type(value, json_type_object)) return;
  json_object_object_foreach(value, key, member) {
    if (in_list_ci(key, kOpaqueObjects, std::size(kOpaqueObjects)) && json_object_is_type(member, json_type_object)) {
      mask_all_members(member);
      continue;
    }
    json_object *m = cli_diagnostics_key_is_secret(key) ? masked_value(member) : nullptr;
    if (m) {
      json_object_object_add(value, key, m);
    } else {
      cli_diagnostics_mask_secrets(member);
    }
  }
}
