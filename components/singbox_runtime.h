// The sing-box runtime package, the first-run sync of the owner's installed
// components into their auto_config flags, and the seed-only start-up pass.
#pragma once

#include "components/auto_install_result.h"
#include "components/package_manager.h"

// Installs a sing-box package when none is installed (one attempt a minute):
// a failure sets the result's sing-box-unavailable flag, a busy
// package-manager lock its deferred retry. `out` may be null.
void auto_install_ensure_singbox(auto_install_result *out);
// true when the package installed and is then known installed.
bool auto_install_singbox_package(const char *package, opkg_result *result);
// Records now as the time of the last sing-box install attempt; 0 or -1.
int auto_install_reconcile_mark();
// With an API other than "v2", switches the full sections auto-load and the
// zapret2 auto strategies off; true when that was committed.
bool auto_install_legacy_api_step();
// Creates the wanted auto-template sections before the first apply, without
// any package work; always 0.
int auto_install_seed_sections();
// Forgets that the first-run sync ran in this process (tests).
void auto_install_first_run_sync_reset();
