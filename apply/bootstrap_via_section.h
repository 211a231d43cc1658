// Bootstrap via a section: which routing sections may carry the daemon's
// own way out and in which order, and the section carrier job (one shared
// carrier per job key). A carrier is built from a configuration record of
// its own, so the running configuration's records are never changed by it.
#pragma once

#include <string>
#include <vector>

#include "apply/bootstrap_jobs.h"
#include "config/apply_build.h"

struct config_record;
struct section_build;
struct section_record;

// Enabled for the apply, not block, not OpenFlux; on a cold start (not live)
// also not a chain whose proxy comes from a subscription.
bool bootstrap_section_eligible(const section_record *section, const section_build &b, bool live);

struct bootstrap_candidates {
  std::vector<std::string> names;
  bool target_matched = false;
  bool target_usable = false;
};
// -1 without a configuration or sections; 0 with the candidates: a named
// target that exists decides alone, else every eligible section in order.
int bootstrap_via_section_candidates(const config_record *config, const apply_build &build, bool live,
                                     const char *target, bootstrap_candidates *out);

// "section:%s:%s:%016llx" of the build kind, the section and the settings
// that shape its carrier; "" when the key would be too long.
std::string bootstrap_section_job_key(const config_record *config, const apply_build &build, const section_record *section,
                                      const section_build &b, int port);

// Acquires (or shares) the carrier job of one section: 0 attached; -1; -2
// the carrier started but failed its readiness gate.
int bootstrap_job_acquire_section(const config_record *config, const apply_build &build, const char *section, int port,
                                  bootstrap_carrier_handle *handle);
// Tries the candidates for `target` in order (only the target when it is
// named and present): 0, -1, or -2 when one started but was not ready.
int bootstrap_via_section_acquire(const config_record *config, const apply_build &build, const char *target, int port,
                                  bootstrap_carrier_handle *handle);
