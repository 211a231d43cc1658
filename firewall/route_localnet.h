// Shared ownership of net.ipv4.conf.all.route_localnet (owner 1 policy
// routing, owner 2 DNS hijack) with the baseline value and persisted intent.
#pragma once

#include <string>

// The switch's value captured before the daemon first changed it (at most 15
// characters). 1 and out set when a baseline has been captured, else 0.
int route_localnet_baseline_get(std::string &out);
