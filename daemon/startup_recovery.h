// Repairs at daemon start of what a crashed or interrupted earlier run left
// behind: an interrupted temporary DNS return, a stale dnsmasq takeover, the
// recovery markers of the previous run, and a half-dead runtime.
#pragma once

struct startup_probe_record;

// An interrupted return ("return_applying") of the main or bootstrap DNS
// becomes "fallback_active" with the probe result "return_interrupted".
void startup_repair_interrupted_dns_return();
// A dnsmasq takeover without a live engine, or dnsmasq pointing at a dead
// listener: restore the baseline DNS before the first reload.
void startup_recover_stale_dns();
// Clears the recovery markers and flags of the previous run.
void startup_clear_previous_run_state();
// Tears a half-dead runtime down (or repairs DNS) by the probe record, then
// waits for dnsmasq when something was left running or DNS is dirty.
void startup_teardown_dirty_state(const startup_probe_record &probe);
// Waits for dnsmasq's port 53 unless something listens already.
void startup_wait_for_dnsmasq();
