// The OpenFlux client profile of a routing section: transport, server URLs,
// token, user id and codec, checked and ready for the client's launcher.
#pragma once

#include <cstddef>

struct section_record;
struct openflux_profile;

// 0 and a new profile in *out (owned by the caller, freed with
// openflux_profile_free), or -1 with the reason in `error` (cut to size).
int openflux_profile_from_section(const section_record *section, openflux_profile **out, char *error,
                                  size_t size);
// Frees a profile; none is a no-op.
void openflux_profile_free(openflux_profile *profile);
// Builds the section's profile and frees it again: 0, or -1 with the reason
// (the configuration's failover check of an OpenFlux main route).
int openflux_profile_check_section(const section_record *section, char *error, size_t size);
