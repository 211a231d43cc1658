// xray FinalMask settings: the JSON object of TCP, UDP and QUIC masks that
// links and imports may carry. The system never interprets a FinalMask; it
// keeps the text and decides, on the full, UDP-only or narrow QUIC surface,
// whether the text is one it accepts.
#pragma once

#include "proxy/proxy_config.h"

#include <json-c/json.h>

#include <optional>
#include <string_view>

int finalmask_json_is_valid(const char *text);
int finalmask_json_is_valid_udp(const char *text);
int proxy_quic_params_json_valid(const char *text);
int finalmask_object_valid(json_object *object);
int finalmask_object_valid_udp(json_object *object);
int finalmask_udp_masks_valid(json_object *array);
int finalmask_quic_params_valid(json_object *object);
int xray_finalmask_packet_list_valid(json_object *array, bool delays_allowed);
int finalmask_validate_sequence_list(json_object *array);
int finalmask_port_list_valid(std::string_view text);
// The "url" setting of a realm UDP mask.
int finalmask_realm_url_valid(std::string_view url);

// Store a FinalMask (text kept even when invalid, with state 3 and a WARN);
// not present leaves it absent, present without text gives state 1. 0 only
// when memory runs out.
int proxy_config_set_finalmask(ProxyConfig *record, std::optional<std::string_view> text, bool present,
                               bool udp_surface, const char *label);
