// Taking the live runtime apart: the full rollback with end-state
// verification, the baseline teardown (empty configuration, failed apply)
// and the teardown of a runtime the user keeps stopped; plus the small steps
// they share.
#pragma once

// What config_rollback found after tearing everything down.
struct config_rollback_status {
  bool ok = false;
  bool dns_ok = false;
  bool nft_ok = false;
  bool routing_ok = false;
  bool processes_ok = false;
};

// Full teardown under the config apply lock, then verification of DNS, nft,
// policy routing and processes.
config_rollback_status config_rollback();
// The caller holds the lock. 0, or -1 when the nft teardown, the policy-
// routing teardown or the cron clean-up failed (DNS only logs).
int config_teardown_to_baseline();
// The runtime stays stopped by the user; `keep` leaves the prepared files
// that were just moved into place. 0, or -1 when the cron clean-up, the nft
// or policy-routing teardown, or the removal of a managed dnsmasq file (or,
// without `keep`, of a wildcard rule set) failed (DNS only logs).
int config_teardown_for_manual_stop(bool keep);

// Forget what the runtime was built from: nft inventories, enabled-section
// count, applied fingerprints.
void config_forget_applied_runtime_state();
// Empty the per-section list registries (the loader's list counts and
// missing lists, the download's failed tags): a torn-down runtime has no
// lists, and the health worker must not take the last run's for missing.
void config_reset_list_statistics();
// Stop every bootstrap runtime and discard its records.
void config_stop_bootstrap_runtime();
// Strip the parental-control conntrack flush jobs from the crontab: 1 on
// success, 0 after logging "<label>: failed to ...".
int config_remove_pc_flush_cron_jobs(const char *label);
// 1 when neither the fw4 include file nor a kestrelix rule in table inet
// fw4 remains; 0 otherwise (also when the ruleset cannot be read).
int fw4_tproxy_remnants_absent();
// Remove the wildcard rule sets the engine's configuration refers to.
int config_remove_wildcard_rulesets();
