// Reload variants of the live runtime and its stop, with the small post-apply
// operations they share.
#pragma once

#include <cstdint>
#include <string>

#include "apply/singbox_part_fingerprints.h"
#include "config/config_record.h"

// Load the configuration and apply it (cold start: `clean_rebuild`). Takes
// the config apply lock. 0 or -1.
int config_reload(bool clean_rebuild);
inline int config_reload_warm() { return config_reload(false); }
inline int config_reload_cold() { return config_reload(true); }

// The lists update.
struct lists_update_result {
  int result = -1;  // -1 failure, 0 done or nothing to do, 1 with download errors
  bool applied = false;
  bool had_download_errors = false;
  int download_errors = 0;
};
// Under the lock: config_reload_lists_locked(false).
lists_update_result config_reload_lists();
// The caller holds the lock.
lists_update_result config_reload_lists_locked(bool force);

// Tears the whole runtime down (dnsmasq restored, nft table removed,
// sing-box and helpers stopped, policy routing removed, status file
// removed); 0 on success, -1 when any step failed. Takes the config apply lock.
int config_stop();

// The one "config.apply" event of an apply or reload.
void config_apply_emit_event(int result, bool running_at_entry, bool applied);
// Incident reporter (topic, subject, label, severity, state, reason); the
// daemon installs its notification broker. Without one nothing is sent.
using config_incident_reporter = void (*)(const char *, const char *, const char *, int, int, const char *);
void config_apply_install_incident_reporter(config_incident_reporter reporter);

// The process settings the running engine was launched with.
void config_publish_runtime_globals(const config_record *config);
singbox_runtime_globals config_applied_runtime_globals();

// After a reload with the engine running: once its Clash API answers on
// loopback (10 tries), asks it for a delay test of every enabled section's
// group or outbound, so the first selection does not wait for the periodic
// test. The replies are not used.
void config_reload_trigger_delay_checks(const config_record *config);

void config_reload_gc_subscription_cache(const config_record *config, const char *label);
// After an apply or a bootstrap confirmation: records the whitelist
// subscription's current cache as the applied one, so the cache cleanup
// keeps it, once the merged whitelist runtime it fed is live, matches the
// configuration and passed its probe. A runtime built from the previous
// cache keeps that one as the fallback instead. 1 when recorded, else 0.
int config_confirm_whitelist_subscription_cache(const config_record *config);
