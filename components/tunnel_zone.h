// The firewall zone the system creates for a tunnel interface it sets up
// (the WARP interface, an imported one): traffic into the tunnel forwarded
// from lan only, masqueraded, with MSS clamping.
#pragma once

#include <string>

// How the zone holds its network: a plain option or a list entry (each
// caller keeps the form it has always written).
enum class tunnel_zone_network { option, list };

// Stages (without committing) a new zone `zone` over `network` in the
// firewall package, logging under `module`. Its section name, or empty when
// the section could not be added.
std::string tunnel_zone_stage(const char *module, const std::string &zone, const std::string &network,
                              tunnel_zone_network form);
