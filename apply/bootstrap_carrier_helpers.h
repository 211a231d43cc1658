// The private helper stage of a cold carrier: a carrier built from the
// section records (a configured section, or the whitelist carrier's section
// built from its link or subscription) whose proxies need xray, TrustTunnel,
// NaiveProxy or FPTN gets the helper files of its own scoped configuration
// (the target and the sections its DNS goes through) in a private
// directory, with the ports the helper plan hands out. The carrier start reconciles the helper processes
// from it only while no main sing-box runs; beside a running one, helper
// work is refused, so the engine's helpers are never changed by a carrier.
#pragma once

#include <string>

#include "apply/helper_plan.h"
#include "config/apply_build.h"

struct config_record;
struct section_build;
struct section_record;
struct singbox_dns_profile;

constexpr const char *BOOTSTRAP_HELPER_STAGE_TEMPLATE = "/tmp/kestrelix/section-helper-stage.XXXXXX";

// One per cold carrier start, on the starter's stack; the directory goes
// with it (or with a reset).
struct bootstrap_helper_stage {
  config_record *config = nullptr;  // the scoped configuration (the starter's private record)
  apply_build *build = nullptr;      // what the starter's build produces for it
  std::string target;               // the target section's name
  std::string dir;                  // the stage directory (0700), empty when none
  helper_plan plan;
  bool prepared = false;  // a first preparation ran (the cold seed is for that one only)
  bool reconcile_needed = false;
  std::string reason;  // why the helpers must be reconciled

  bootstrap_helper_stage() = default;
  ~bootstrap_helper_stage();
  bootstrap_helper_stage(const bootstrap_helper_stage &) = delete;
  bootstrap_helper_stage &operator=(const bootstrap_helper_stage &) = delete;
};

// Narrows `config` (the starter's private record) to the target and the
// sections its DNS depends on, target first, with their failover off, and
// prepares the stage for it. A target that is not one of the record's
// sections (the whitelist carrier's) is copied in, its pool kept as built.
// *effective is the scoped record's target, the one the carrier is built
// from, and *effective_build its build in `build` (narrowed with the record).
// 0 or -1 (logged; the stage is reset).
int bootstrap_via_section_scope_cold(config_record *config, apply_build &build, const section_record *target,
                                     const section_build &b, const singbox_dns_profile *profile,
                                     bootstrap_helper_stage *stage, const section_record **effective,
                                     section_build **effective_build);
// (Re)prepares the helper files of the scoped configuration in a fresh
// directory: 0 ready, 1 the helper processes must be reconciled first,
// -1 refused or failed (logged; the stage is reset).
int bootstrap_helper_stage_prepare(bootstrap_helper_stage *stage);
// Removes the directory and clears the plan.
void bootstrap_helper_stage_reset(bootstrap_helper_stage *stage);
