// dnsmasq's runtime configuration, /var/etc/dnsmasq.conf.<cfg>, which the
// init script builds from dhcp: pointed back at the owner's DNS without the
// init script, for when dhcp does not load (the init script would then
// build dnsmasq from nothing, and a commit of dhcp is refused).
#pragma once

#include <string>
#include <vector>

// What dnsmasq asks when the engine's listener is not its server.
struct dnsmasq_baseline {
  std::vector<std::string> servers;  // global servers, in order
  bool noresolv = false;
  std::string resolv_file;  // read unless noresolv
  std::string cachesize;    // empty: dnsmasq's own
};

// Every runtime file whose global server is the engine's listener gets the
// baseline's servers, resolv file and cache size in place of the
// takeover's, and its dnsmasq instance is ended so that its supervisor
// (procd, which respawns dnsmasq) starts it again on the file: 1 once
// dnsmasq listens again, 0 when no file points at the engine, -1 when a
// file cannot be rewritten or dnsmasq does not come back.
int dnsmasq_runtime_point_at(const dnsmasq_baseline &baseline);
