// The engine reload: the runtime rebuilt in a reload stage like a full
// apply, changing the live system as little as possible (same nft batch:
// only sing-box's files swapped, SIGHUP or restart; changed batch: full
// cutover keeping dnsmasq up). A failure after the live files were replaced
// rolls everything back.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"

// Takes the lock and a validated-configuration cache batch; 0 or -1.
int config_reload_engine();
// Load the configuration and apply it (the caller holds the lock).
int config_reload_engine_load_and_apply(bool use_prefetched_lists);
// The caller holds the lock. `record_lists_state`: a success updates the
// applied list inputs and label. 0 or -1.
int config_reload_engine_apply_loaded_config(const config_record *config, apply_build &build, bool use_prefetched_lists,
                                             bool record_lists_state);
