// What every kind of apply (the configuration apply, the engine reload, the
// subscription reload, the bootstrap confirmation) does once it is through:
// the "config.apply" event, the published engine settings, the first delay
// checks and the subscription cache bookkeeping.
#pragma once

#include "apply/singbox_part_fingerprints.h"
#include "config/apply_build.h"
#include "config/config_record.h"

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
void config_reload_trigger_delay_checks(const config_record *config, const apply_build &build);

void config_reload_gc_subscription_cache(const config_record *config, const apply_build &build, const char *label);
// After an apply or a bootstrap confirmation: records the whitelist
// subscription's current cache as the applied one, so the cache cleanup
// keeps it, once the merged whitelist runtime it fed is live, matches the
// configuration and passed its probe. A runtime built from the previous
// cache keeps that one as the fallback instead. 1 when recorded, else 0.
int config_confirm_whitelist_subscription_cache(const config_record *config);
