// Masking of credentials in an engine configuration before it is printed
// or stored: every member whose key names a credential of the engine's
// schema, at any depth.
#pragma once

#include <json-c/json.h>

// 1 when the member key carries a credential (password, uuid, keys, tokens,
// auth texts, pre-shared keys, server names and addresses, ...).
int cli_diagnostics_key_is_secret(const char *key);
// Masks in place: a secret string becomes "***" (shorter than 5 characters)
// or "***" and its last 4 characters; a secret non-empty array becomes
// "***"; everything else is searched recursively.
void cli_diagnostics_mask_secrets(json_object *value);
