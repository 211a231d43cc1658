// The command `decode-vpn`: print the whole JSON payload of a vpn:// link,
// with embedded "last_config" texts expanded into objects.
#pragma once

#include <json-c/json.h>

#include "platform/json_ptr.h"

int cli_decode_vpn(int argc, char **argv);
json_ptr cli_decode_vpn_expand(json_object *value, const char *key);
