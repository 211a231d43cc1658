// After a cutover: making the helper processes match the helper plan (stop
// what is no longer wanted, move staged files into place, restart what
// changed, wait for every assigned port), and the readiness and change
// checks the lighter reloads use to decide whether helpers can be kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apply/helper_plan.h"
#include "config/apply_build.h"
#include "config/config_record.h"

constexpr size_t HELPER_REASON_MAX = 64;

// 0 when the helpers were reconciled and checked (helpers_verified), -1.
int config_reconcile_helpers(const config_record *config, apply_build &build, helper_plan *plan);
// Moves the staged helper files into their live places for the helpers the
// plan restarts; *changed = 1 when a live file was replaced or removed.
int helper_stage_materialize(helper_plan *plan, int *changed);

// 1 with a reason code in `reason` (HELPER_REASON_MAX bytes), 0 none, -1
// without a configuration.
int helper_runtime_changes(const config_record *config, const apply_build &build, const helper_plan *plan, char *reason);
int helper_readiness_check(const config_record *config, apply_build &build, const helper_plan *plan, char *reason);
int helper_runtime_change_xray(const config_record *config, bool wanted, char *reason);
int helper_runtime_change_trusttunnel(const config_record *config, bool wanted, char *reason);
int helper_runtime_change_naive(const config_record *config, bool wanted, char *reason);
int helper_runtime_change_fptn(const config_record *config, const helper_plan *plan, bool wanted, char *reason);
// 1 not ready, 0 ready, -1 without a configuration.
int xray_bridges_ready_check(const config_record *config, apply_build &build, bool log, int timeout_ms, char *reason, size_t size);
int naive_ports_ready_check(const config_record *config, const apply_build &build, const helper_plan *plan, char *reason);
int trusttunnel_ports_ready_check(const config_record *config, const apply_build &build, const helper_plan *plan, char *reason);
int fptn_ports_ready_check(const config_record *config, const apply_build &build, const helper_plan *plan, char *reason);
int openflux_ports_ready_check(const config_record *config, const apply_build &build, char *reason);
void trusttunnel_enforce_readiness(const config_record *config, const apply_build &build);

// The helper file fingerprints recorded at the last apply. A helper whose
// files include one that is there but could not be read is marked: no
// checksum stands for it, and it compares as changed.
struct helper_fingerprints {
  uint32_t xray = 0;
  uint32_t trusttunnel = 0;
  uint32_t naive = 0;
  bool xray_unreadable = false;
  bool trusttunnel_unreadable = false;
  bool naive_unreadable = false;
};
// Before a reload that would keep the helpers: 1 with a reason code when
// they cannot be kept (changed files, runtime, readiness, or an xray bridge
// that the live files no longer carry), 0 when they can; -1 without a
// configuration. Sets each bridged proxy's state to live (reused) or not ready.
int helper_configs_changed(const config_record *config, apply_build &build, const helper_plan *plan, const helper_fingerprints &recorded,
                           char *reason);
// The fingerprints of the plan's helper files, as helper_configs_changed
// compares them (what an apply records).
helper_fingerprints helper_plan_fingerprints(const config_record *config, const apply_build &build, const helper_plan *plan);
// The fingerprints of the live helper files, taken before a rebuild while
// sing-box runs: what helper_configs_changed compares the plan's against.
helper_fingerprints helper_configs_fingerprint();

// Fingerprints of live and planned helper files; a file or directory there
// that could not be read sets `unreadable` when given.
uint32_t helper_dir_crc32(const char *dir, const char *suffix, bool *unreadable = nullptr);
uint32_t helper_file_crc32(const char *path, bool *unreadable = nullptr);
uint32_t helper_plan_xray_crc(const helper_plan *plan, bool *unreadable = nullptr);
