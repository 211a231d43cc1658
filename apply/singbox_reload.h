// Taking a rebuilt sing-box configuration live once its files are in place:
// a hot reload with SIGHUP (same pid) or a full restart (new pid), chosen by
// config_reload_compare_parts.
#pragma once

#include "config/config_record.h"

// Results of singbox_reload_runtime.
constexpr int SINGBOX_RELOAD_APPLIED = 1;       // restarted, or hot-reloaded and listening again
constexpr int SINGBOX_RELOAD_SIGHUP_FAILED = 0; // no pid, signal refused or port not back: nothing rolled back
constexpr int SINGBOX_RELOAD_RESTART_FAILED = -1;

// Restart: stop (kill time-out), launch, wait for the TPROXY port within the
// start-up time-out. Otherwise SIGHUP to the tracked pid (identity-checked)
// and wait for the port within the SIGHUP time-out. The caller forgets the
// applied DNS runtime before a restart and records it after a successful one.
int singbox_reload_runtime(const config_record &config, bool restart);
// SIGHUP to the tracked main sing-box, only while it still verifies as the
// main instance; the pid signalled, or 0 when none could be.
int singbox_send_sighup();
// The main sing-box, when it is gone, launched again on the files it last
// ran (the live split configuration) with the settings it was launched
// with, without reading UCI, under the config apply lock: 0 once it
// listens again (or when it runs already), -1 when this process has applied
// no configuration or the launch failed.
int singbox_restart_as_applied();
