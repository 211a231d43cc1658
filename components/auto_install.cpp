// The auto-install pass and the seeded flags (see auto_install.h). The pass
// and the state document are not part of this build yet: the pass reports a
// failure, and no section counts as seeded, so callers keep asking the
// sections loader, which only adds what is missing.
#include "components/auto_install.h"

#include "core/logger.h"
#include "core/uci_access.h"
#include "core/unavailable.h"

namespace {
constexpr const char *kModule = "auto_install";
}

void auto_install_reconcile_components(bool, bool, bool, auto_install_result *out) {
  feature_unavailable(kModule, "the auto-install pass");
  if (!out) return;
  *out = auto_install_result{};
  out->errors = 1;
  out->first_error = "the auto-install pass is not part of this build";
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
