// The route_localnet baseline as the runtime state store reads it when it
// persists routing.route_localnet: the firewall's ownership record holds the
// value and installs its reader at start-up. With no reader installed no
// baseline has been captured.
#pragma once

#include <string>

// 1 and out set when a baseline has been captured, else 0.
using route_localnet_baseline_reader = int (*)(std::string &out);

// Installs the reader (none removes it).
void route_localnet_baseline_install(route_localnet_baseline_reader reader);
// The installed reader's answer; 0 without a reader.
int route_localnet_baseline_read(std::string &out);
