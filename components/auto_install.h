// The auto-install and maintenance pass of the managed components, and the
// seeded flags of the auto-template sections it keeps in the auto-install
// state document.
#pragma once

#include <string>

// What one pass did; the reload worker and the manual auto-install read it.
struct auto_install_result {
  int changed = 0;        // configuration changes made by the pass
  int errors = 0;
  int retry_seconds = 0;  // > 0: run the pass again after this delay
  bool deferred_retry = false;
  bool runtime_unavailable = false;  // sing-box is still not installed
  std::string first_error;           // at most 511 characters
  bool reload_attempted = false;
  int reload_result = 0;
  bool baseline = false;
};

// The full pass (defer the internet detector, update released components,
// update packaged components); `out` may be null.
void auto_install_reconcile_components(bool defer_detector, bool update_released, bool update_packaged,
                                       auto_install_result *out);

// Indexes of the managed components the start-up update check looks at.
constexpr int AUTO_INSTALL_COMPONENT_TRUSTTUNNEL = 4;
constexpr int AUTO_INSTALL_COMPONENT_NAIVE = 5;
constexpr int AUTO_INSTALL_COMPONENT_MARROWBY_BRIDGE = 6;
constexpr int AUTO_INSTALL_COMPONENT_FPTN = 8;
constexpr int AUTO_INSTALL_COMPONENT_OPENFLUX = 9;

// The first-run synchronisation of the owner's component choices into the
// auto-install state: 1 synced, 0 nothing to do or already done, -1 failed.
// `out` may be null.
int auto_install_first_run_sync(auto_install_result *out);
// 1 when the component (its auto_config option and index) may be updated
// automatically, else 0.
int auto_install_component_enabled(const char *option, int index);
// Update checks of the components shipped as release binaries; a flag off
// leaves that component alone. Each step is tallied into `out`.
void auto_install_release_components(bool trusttunnel, bool naive, auto_install_result *out);
// The FPTN client from its release: `run` off does nothing.
void auto_install_fptn_release_only(bool installed, bool run, auto_install_result *out);

// Where a managed package comes from when the repositories lack it.
enum class auto_install_fallback { none, marrowby_bridge_release };
struct auto_install_managed_request {
  const char *package = nullptr;
  const char *display_name = nullptr;
  int index = 0;
  bool installed = false;
  bool want_install = false;
  bool want_update = false;
  bool lists_refreshed = false;  // the repositories were refreshed earlier in this pass
  auto_install_fallback fallback = auto_install_fallback::none;
  bool banner = false;
};
// Installs (not installed, install wanted) or updates (installed, update
// wanted) one managed package; anything else does nothing. Tallied into `out`.
void auto_install_managed_package(const auto_install_managed_request &request, auto_install_result *out);

// Section index: 0 awg10, 1 opera, 2 full sections.
constexpr int AUTO_INSTALL_SECTION_AWG10 = 0;
constexpr int AUTO_INSTALL_SECTION_OPERA = 1;
constexpr int AUTO_INSTALL_SECTION_FULL = 2;
// 1 when that auto-template section was seeded, else 0.
int auto_install_section_seeded(int index);
// Persists the seeded flags of the sections that exist.
void auto_install_set_sections_seeded(bool awg10, bool opera, bool full);
// Records the seeded flags from what a sections auto-load wanted and what
// now exists in UCI.
void auto_install_check_sections_seeded(bool awg10_wanted, bool opera_wanted);
