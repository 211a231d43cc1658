// Probes of the sets of table inet kestrelix and the interfaces that carry a
// default route, as the WAN reconciliation uses them.
#pragma once

#include "platform/json_ptr.h"

// 1 when the set exists in the inet table, 0 when missing, -1 on error.
int nft_set_exists(const char *table, const char *set);
// The names of the interfaces with a default route (at most 16) as a new
// JSON array; their count, or -1 on failure (`out` left empty).
int nft_wan_interfaces_from_default_routes(json_ptr &out);
