// The start-up managed component update check: once per process, before
// the first apply, the release-built and packaged helper components the
// system manages are brought up to date, so the initial runtime starts with
// the updated binaries. The installers are reached through a table of
// operations (the production one calls components/auto_install).
#pragma once

#include <cstdint>

#include "components/auto_install.h"

struct startup_component_update_ops {
  int (*first_run_sync)(auto_install_result *out) = nullptr;
  int (*component_enabled)(const char *option, int index) = nullptr;
  int (*is_installed)(const char *package) = nullptr;  // 1 installed, 0 not, -1 unknown
  void (*release_components)(bool trusttunnel, bool naive, auto_install_result *out) = nullptr;
  void (*fptn_release_only)(bool installed, bool run, auto_install_result *out) = nullptr;
  void (*managed_package)(const auto_install_managed_request &request, auto_install_result *out) = nullptr;
};

const startup_component_update_ops &startup_component_update_production_ops();

// One check: decides per component whether it may be updated, runs the
// updates and logs the tally.
void startup_component_update_check(const startup_component_update_ops &ops);

// The reload worker's step: runs the check for a run of kind 0x1 or 0x4
// before the initial apply, and only the first time in the process. true
// when it ran.
bool startup_component_update_once(uint32_t kind, bool initial_apply_done);
void startup_component_update_reset_for_tests();
