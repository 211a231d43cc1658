// The auto-install pass and the seeded flags (see auto_install.h). The pass,
// the installers and the state document are not part of this build yet:
// the pass and every installer asked to do something report a failure, no
// component counts as one that may be updated, and no section counts as
// seeded, so callers keep asking the sections loader, which only adds what
// is missing.
#include "components/auto_install.h"

#include <string>

#include "core/logger.h"
#include "core/uci_access.h"
#include "core/unavailable.h"

namespace {

constexpr const char *kModule = "auto_install";

// One failed step of a pass: the work asked for cannot be done here.
void tally_unavailable(auto_install_result *out, const char *feature) {
  feature_unavailable(kModule, feature);
  if (!out) return;
  ++out->errors;
  if (out->first_error.empty()) out->first_error = std::string(feature) + " is not part of this build";
}

}  // namespace

void auto_install_reconcile_components(bool, bool, bool, auto_install_result *out) {
  if (out) *out = auto_install_result{};
  tally_unavailable(out, "the auto-install pass");
}

int auto_install_first_run_sync(auto_install_result *out) {
  tally_unavailable(out, "the auto-install first-run sync");
  return -1;
}

int auto_install_component_enabled(const char *, int) {
  // Without the ownership records nothing counts as the system's own.
  feature_unavailable(kModule, "the auto-install state document");
  return 0;
}

void auto_install_release_components(bool trusttunnel, bool naive, auto_install_result *out) {
  if (trusttunnel || naive) tally_unavailable(out, "the release component update");
}

void auto_install_fptn_release_only(bool, bool run, auto_install_result *out) {
  if (run) tally_unavailable(out, "the FPTN release install");
}

void auto_install_managed_package(const auto_install_managed_request &request, auto_install_result *out) {
  if ((request.installed && request.want_update) || (!request.installed && request.want_install))
    tally_unavailable(out, "the managed package install");
}

int auto_install_section_seeded(int) {
  feature_unavailable(kModule, "the auto-install state document");
  return 0;
}

void auto_install_set_sections_seeded(bool, bool, bool) {
  feature_unavailable(kModule, "the auto-install state document");
}

void auto_install_check_sections_seeded(bool awg10_wanted, bool opera_wanted) {
  const bool awg10_done = awg10_wanted && kx_uci_exists("kestrelix", "awg10", nullptr) == 1;
  const bool opera_done = opera_wanted && kx_uci_exists("kestrelix", "opera", nullptr) == 1;
  const bool incomplete = awg10_wanted != awg10_done || opera_wanted != opera_done;
  auto_install_set_sections_seeded(awg10_done, opera_done, (awg10_wanted || opera_wanted) && !incomplete);
  if (incomplete)
    logger_log(LOG_LEVEL_WARN, kModule, "Sections auto-load markers incomplete: awg10=%d/%d opera=%d/%d",
               awg10_done ? 1 : 0, awg10_wanted ? 1 : 0, opera_done ? 1 : 0, opera_wanted ? 1 : 0);
}
