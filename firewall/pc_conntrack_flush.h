// Parental-control conntrack flush: at the minute a section's blocking
// begins, the tracked connections of its devices are deleted, so flows
// opened before the window cannot keep running through it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/function_ref.h"

struct config_record;

// hhmm is the local time as "%H:%M"; weekday 0..6 with 0 = Sunday (another
// value matches every day). 0, or -1 when a collection or flush failed.
int pc_ct_flush_run(const config_record *config, const char *hhmm, int weekday);
// Adds the canonical text of an address once: 1 added, 0 present, -1 not
// an address.
int pc_ip_list_add(std::vector<std::string> &list, const char *address);
// 1 when the token has the name's length and equals it ignoring ASCII case.
int pc_weekday_token_is(const char *token, size_t length, const char *name);
// Deletes the conntrack entries whose source is the address; 0 or -1.
int conntrack_flush_source(const char *address);
// Reports every IPv4 and IPv6 address the kernel's neighbour table maps to
// the MAC (entries neither incomplete nor failed) to `found`; a non-zero
// answer stops the dump. The number found, or -1.
int pc_neigh_lookup(const uint8_t mac[6], const char *mac_text, function_ref<int(const char *address, int family)> found);
