// Pointing the helper plan's builders at a reload stage and back at the live
// locations.
#pragma once

#include "apply/helper_plan.h"
#include "apply/reload_stage.h"

inline void helper_plan_point_at_stage(helper_plan &plan, const reload_stage &stage) {
  plan.staged_singbox_dir = stage.singbox_dir;
  plan.staged_ruleset_dir = stage.rulesets_dir;
  plan.staged_xray_dir = stage.xray_dir;
  plan.staged_trusttunnel_dir = stage.trusttunnel_dir;
  plan.staged_naive_config = stage.naive_config;
}

inline void helper_plan_clear_stage_paths(helper_plan &plan) {
  plan.staged_singbox_dir.clear();
  plan.staged_ruleset_dir.clear();
  plan.staged_xray_dir.clear();
  plan.staged_trusttunnel_dir.clear();
  plan.staged_naive_config.clear();
}
