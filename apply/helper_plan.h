// The helper plan of one apply: which helper processes are wanted and the
// stage paths their preparation writes to.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_record.h"

struct helper_plan {
  // Flags only the configuration apply itself sets and reads.
  bool singbox_wanted_not_running = false;
  bool startup_deferred = false;
  // Set by the caller.
  bool keep_temporary_bootstrap = false;
  bool cold_via_section_seed = false;
  // Results.
  bool helpers_verified = false;
  bool xray_needed = false;
  bool trusttunnel_active = false, openflux_active = false, naive_active = false, fptn_active = false;
  // Paths into the reload stage; empty means the live location.
  std::string staged_singbox_dir;
  std::string staged_ruleset_dir;
  std::string staged_xray_dir;
  std::string staged_trusttunnel_dir;
  std::string staged_naive_config;
};

int config_prepare_xray(config_record *config, helper_plan *plan);
int config_prepare_trusttunnel(config_record *config, helper_plan *plan);
void openflux_assign_ports(config_record *config, helper_plan *plan);
int config_prepare_naive(config_record *config, helper_plan *plan);
int config_prepare_fptn(config_record *config, helper_plan *plan);
