// Reload variants of the live runtime and its stop.
#pragma once

#include <cstdint>
#include <string>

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
