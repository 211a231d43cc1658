// OpenFlux profiles are not part of this build yet: every build of a profile
// fails with a reason, so no OpenFlux section is taken as usable.
#include "components/openflux_profile.h"

#include "core/string_utils.h"
#include "core/unavailable.h"

int openflux_profile_from_section(const section_record *section, openflux_profile **out, char *error,
                                  size_t size) {
  if (out) *out = nullptr;
  if (!section || !out) {
    safe_strcpy(error, "OpenFlux section is missing", size);
    return -1;
  }
  feature_unavailable("openflux_profile", "OpenFlux client profile");
  safe_strcpy(error, "OpenFlux support is not available in this build", size);
  return -1;
}

void openflux_profile_free(openflux_profile *profile) { delete profile; }

int openflux_profile_check_section(const section_record *section, char *error, size_t size) {
  openflux_profile *profile = nullptr;
  int rc = openflux_profile_from_section(section, &profile, error, size);
  openflux_profile_free(profile);
  return rc != 0 ? -1 : 0;
}
