// Amnezia vpn:// links: decoding into their JSON payload and extraction of
// the embedded AmneziaWG configuration.
#pragma once

#include <string>

#include "platform/json_ptr.h"

// 0 with the decoded JSON text, or a negative code with `error` set.
int amnezia_vpn_link_decode(const std::string &link, std::string *json_text, std::string *error);
// 0 with the configuration text, or a negative code with `error` set.
int amnezia_vpn_link_to_config(const std::string &link, std::string *config, std::string *error);

// A new value when the first `length` bytes are exactly one JSON value
// followed only by white space; null otherwise.
json_ptr json_parse_exact(const char *text, size_t length);
