// The swap of the live runtime: stopping the running chain behind the TPROXY
// cutover guard, moving the staged sing-box files into place (with a
// snapshot to go back to), and clearing a sing-box its own init script
// started.
#pragma once

#include "apply/reload_stage.h"

// Arms the guard, removes policy routing, stops sing-box and, on a cold
// start, dnsmasq. Outs: dnsmasq stopped, guard armed, chain touched. 0 / -1.
int config_stop_runtime_chain_for_cutover(const char *label, bool cold_start, bool *dnsmasq_stopped,
                                          bool *guard_armed, bool *chain_touched);
// Replaces the live wildcard rule sets and sing-box.d/*.json by the stage's;
// on failure the previous files are put back (restore_failed = 1 when that
// failed too). 0 / -1.
int materialize_singbox_stage_artifacts(const reload_stage &stage, bool *restore_failed);
// The runtime stays manually stopped: the staged files go into place and the
// runtime is torn down keeping them. 0 done, 1 failed, 2 done but the
// teardown warned. `torn_down` is set when a failure already tore down.
int materialize_manual_stop_stage_artifacts(const reload_stage &stage, bool caller_rolls_back, bool *torn_down,
                                            bool *live_changed, void (*on_success)());
// 0 when no foreign sing-box runs (any more), -1 otherwise.
int stop_foreign_singbox(const char *label, int timeout_ms);
