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
