// mieru links (the standard sharing URL with its protobuf profile, the URL
// form and the simple "mierus://" form), the mieru JSON configuration import,
// and the checks both share.
#pragma once

#include "proxy/proxy_config.h"

#include <optional>
#include <string>
#include <string_view>

// form: "standard URL", "URL", "simple URL" or "JSON".
int mieru_config_check(ProxyConfig *record, const char *form);
int mieru_traffic_pattern_valid(std::string_view text);
// "a-b" items joined by ","; none for an empty or bad list.
std::optional<std::string> mieru_port_list_normalize(std::string_view text);
int mieru_port_list_append(std::string *list, std::string_view text);
int mieru_multiplexing_is_valid(std::string_view text);
int mieru_transport_is_valid(std::string_view text);

// A mieru client JSON configuration (its active profile) as a record.
ProxyConfigPtr proxy_parse_mieru_json(std::string_view text);
