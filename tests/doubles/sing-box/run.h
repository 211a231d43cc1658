// `sing-box run` of the stand-in: serves the configuration's `direct`
// inbounds as DNS listeners (UDP and TCP) whose queries go, per the DNS
// rules, to `udp`, `tcp`, `tls` or `https` DNS servers; server names are
// resolved through their `domain_resolver` (or the route's default one).
// Every query is handled on its own thread, so a slow upstream never delays
// another. Runs until killed.
#pragma once

#include <string>
#include <vector>

// `paths`: the configuration files in merge order (already checked).
int run_command(const std::vector<std::string> &paths);
