// TPROXY policy routing: routing table 100 ("kestrelix") with a local default
// route through lo, the fwmark rule that sends marked packets there, and the
// incoming-device source routes that keep LAN-side destinations reachable for
// marked packets.
#pragma once

#include <json-c/json.h>

#include <cstdint>

constexpr uint32_t ROUTING_TABLE_ID = 100;
constexpr const char *ROUTING_TABLE_NAME = "kestrelix";
constexpr uint32_t ROUTING_RULE_PRIORITY = 105;
constexpr int ROUTING_SOURCE_ROUTES_MAX = 128;
constexpr int ROUTING_INCOMING_DEVICES_MAX = 64;

// One incoming-device source route.
struct source_route {
  char network[16];
  int prefix;
  char device[16];
};

// 0 when table, route_localnet, local route(s), source routes and rule(s) are
// in place; -1 after rolling everything back.
int routing_setup_policy(uint32_t fwmark, bool ipv6, json_object *incoming_devices);
// Adds the IPv4 fwmark rule to table 100 unless one with this mark exists.
int routing_add_ip_rule(uint32_t fwmark, uint32_t priority);
// Removes rules, routes and local routes of the table, releases route_localnet.
// Best effort: every step runs; -1 when anything could not be removed or the
// switch not restored.
int routing_teardown_policy(uint32_t fwmark, int table_id);
// Makes the source routes of table 100 for the incoming devices (NULL: the
// remembered list) match their networks; 1 changed, 0 nothing changed, -1.
int routing_reconcile_incoming_routes(json_object *devices);
// 1 when the name is in the remembered list.
int routing_is_incoming_device(const char *name);
// Adds unless the network/prefix is listed (0); -1 for bad input or a full list.
int routing_source_route_add(source_route *list, int *count, const char *network, int prefix, const char *device);
// network = address AND mask; -1 for a zero or non-contiguous mask.
int routing_source_route_add_masked(source_route *list, int *count, uint32_t addr_be, uint32_t mask_be,
                                    const char *device);
