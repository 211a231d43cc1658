// The bootstrap decision of an apply (see bootstrap_prepare.h). Log module
// "bootstrap_runtime", like the slots it decides.
#include "apply/bootstrap_prepare.h"

#include <optional>
#include <string>
#include <utility>

#include "apply/bootstrap_carrier_live.h"
#include "apply/bootstrap_jobs.h"
#include "apply/bootstrap_policy.h"
#include "apply/bootstrap_runtime.h"
#include "apply/bootstrap_via_section.h"
#include "core/logger.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kModule = "bootstrap_runtime";

// A carrier of its own for the via-section bootstrap of a one-shot command
// (no daemon keeps a runtime for it): started now on the bootstrap port and
// kept in the prepared record. 0, -1, or -2 when a candidate started but
// was not ready.
int acquire_standalone_section(const config_record *config, const apply_build &build, bool had_active) {
  bootstrap_runtime r;
  r.confirmed = true;
  r.mode = BOOTSTRAP_MODE_VIA_SECTION;
  r.source = bootstrap_via_section_target(config).value_or("");
  const int rc = bootstrap_via_section_acquire(config, build, r.source.c_str(), BOOTSTRAP_MIXED_PORT, &r.carrier);
  if (rc != 0) return rc;
  if (r.carrier.section.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap runtime: section acquire returned no selected section");
    bootstrap_job_release(&r.carrier);
    return -1;
  }
  r.section = r.carrier.section;
  r.section_fingerprint = kx_uci_settings_crc(r.section.c_str());
  const int kind = had_active ? BOOTSTRAP_PREPARED_REACQUIRE : BOOTSTRAP_PREPARED_ACQUIRED;
  bootstrap_runtime_stage_prepared(std::move(r), kind);
  if (kind == BOOTSTRAP_PREPARED_ACQUIRED)
    logger_log(LOG_LEVEL_INFO, kModule, "Bootstrap runtime acquired on %s (mode=%s)", BOOTSTRAP_PROXY_URL,
               bootstrap_mode_name(BOOTSTRAP_MODE_VIA_SECTION));
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime staged for reacquire on %s (mode=%s)", BOOTSTRAP_PROXY_URL,
               bootstrap_mode_name(BOOTSTRAP_MODE_VIA_SECTION));
  return 0;
}


// The section a via-section runtime carried by the main sing-box takes: the
// first candidate by the rule the preflight and the stand-alone carrier use
// (a named target that exists decides alone; OpenFlux sections and, before
// the main engine runs, chains through a subscription are refused).
std::optional<std::string> via_section_first_candidate(const config_record *config, const apply_build &build) {
  if (!config || !bootstrap_via_section_configured(config)) return std::nullopt;
  const std::string target = bootstrap_via_section_target(config).value_or("");
  bootstrap_candidates candidates;
  if (bootstrap_via_section_candidates(config, build, singbox_live_config_present(), target.c_str(), &candidates) != 0 ||
      candidates.names.empty())
    return std::nullopt;
  return candidates.names.front();
}

}  // namespace

int bootstrap_runtime_prepare(const config_record *config, const apply_build &build, bool force_restage) {
  const int decision =
      bootstrap_runtime_prepare_slots(config, force_restage, via_section_first_candidate(config, build));
  if (decision == BOOTSTRAP_SLOT_SECTION_CARRIER || decision == BOOTSTRAP_SLOT_SECTION_CARRIER_AGAIN)
    return acquire_standalone_section(config, build, decision == BOOTSTRAP_SLOT_SECTION_CARRIER_AGAIN);
  return decision;
}
