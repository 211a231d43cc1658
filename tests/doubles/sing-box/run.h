// `sing-box run` of the stand-in: binds every inbound of the merged
// configuration — `direct` as DNS listeners (see dns_inbound.h), `tproxy` and
// `mixed` as relays (see proxy_inbounds.h) that follow the route and the
// outbounds (see connection_routing.h) — and the Clash API (see
// clash_api.h); other inbound types are refused. One poll loop accepts;
// every connection or query is handled on its own thread. SIGHUP re-checks
// the configuration (a failing check is logged and the running instance
// kept) and restarts in-process with the same pid; SIGTERM/SIGINT exit 0.
// KX_SINGBOX_NO_LISTEN=1: start but bind nothing (a readiness failure).
#pragma once

#include <functional>
#include <string>
#include <vector>

// Checks the configuration again and gives its files in merge order; "" or
// the check's error text.
using run_recheck = std::function<std::string(std::vector<std::string> &paths)>;

// Signals are taken over first (one arriving while the configuration is
// checked is acted on once the check is done), then `check` runs and the
// instance starts.
int run_command(const run_recheck &check);
