// Opera proxy: the helper package that gives the "opera" section its local
// proxy, installed and updated through the package manager and driven
// through its init script. The daemon does not configure it.
#pragma once

// 1 installed, 0 not installed, -1 cannot tell.
int opera_proxy_check_installed();
// Installs the opera-proxy package or brings it up to date: 0, or -1.
int opera_proxy_install_or_update();
int opera_proxy_start();
// A failed stop of a service that no longer runs is a success.
int opera_proxy_stop();
int opera_proxy_restart();
// 1 enabled, 0 not.
int opera_proxy_check_enabled();
// 0 when enabled now or before, -1 on failure.
int opera_proxy_enable();
// 1 running (the status output begins with the word "running"), 0 not.
int opera_proxy_get_status();
// 1 installed and running, 0 otherwise.
int opera_proxy_monitor_check();
