// The component installers and the generic install-or-update flow of a
// managed package, each tallied into the auto-install result; and the
// maintenance pass that drives them.
#pragma once

#include <string>
#include <vector>

#include "components/auto_install_result.h"
#include "components/auto_install_state.h"
#include "components/package_manager.h"

// The full pass (defer the internet detector, update released components,
// update packaged components); `out` may be null.
void auto_install_reconcile_components(bool defer_detector, bool update_released, bool update_packaged,
                                       auto_install_result *out);

// The first-run synchronisation of the owner's component choices into the
// auto-install state: 1 synced, 0 nothing to do or already done, -1 failed.
// `out` may be null.
int auto_install_first_run_sync(auto_install_result *out);

// 1 when the component (its auto_config option and index) may be updated
// automatically at start-up, else 0.
int auto_install_component_enabled(const char *option, int index);

// Where a managed package comes from when the repositories lack it: a
// function that returns 0 on success and says whether anything changed.
using auto_install_release_fallback = int (*)(auto_install_step *step, bool *changed);
struct auto_install_managed_request {
  const char *package = nullptr;
  const char *display_name = nullptr;
  int index = 0;
  bool installed = false;
  bool want_install = false;
  bool want_update = false;
  bool lists_refreshed = false;  // the repositories were refreshed earlier in this pass
  auto_install_release_fallback fallback = nullptr;
  bool banner = false;
};
// Installs (not installed, install wanted) or updates (installed, update
// wanted) one managed package; anything else does nothing. Tallied into `out`.
void auto_install_managed_package(const auto_install_managed_request &request, auto_install_result *out);

struct auto_install_awg_input {
  bool defer_detector = false;       // leave the internet detector off for now
  bool package_only_update = false;  // update the packages, keep the interface
};
// The installers; each zero-fills its step and leaves a failure's reason in
// the step's message.
auto_install_status_t auto_install_awg_only(auto_install_step *step, const auto_install_awg_input &input);
int auto_install_opera_only(auto_install_step *step);
int auto_install_zapret2_only(auto_install_step *step);
int install_and_configure_zapret(auto_install_step *step);
int auto_install_xray_only(auto_install_step *step);

// 0 removed (or absent afterwards), -4 empty name, else the package
// manager's result.
int auto_install_remove_package(const char *package);
// When the option of kestrelix.auto_config is missing while the component
// is managed and the flag is off: sets the option to "1", commits and turns
// the flag on.
void auto_install_restore_flag(const char *option, const char *display_name, bool option_exists, bool managed,
                               bool *flag);
// How many entries of the upgradable list carry one of the names.
int auto_install_count_upgradable(const std::vector<opkg_package_info> &upgradable,
                                  const std::vector<std::string> &names);
