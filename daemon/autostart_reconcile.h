// Start-up reconciles that make the daemon the only manager of the engines
// it runs: sing-box's and xray's own init scripts are stopped and disabled
// (and sing-box's UCI enable flag forced off), and a conflicting routing
// package found on the router is stopped and disabled with dnsmasq put back
// on its own resolver path.
#pragma once

// The sing-box decision over its init script state, its UCI enable flag,
// a foreign instance and the daemon's own instance.
void singbox_autostart_reconcile();
// xray's init script, when settings.manage_xray is on (default on).
void xray_autostart_reconcile();
// podkop, when its init script exists; `verbose` also prints what happens.
void podkop_conflict_cleanup(bool verbose);

