// The main engine of a loaded configuration, started the way an apply
// starts it, for tests that need a live engine beside what they exercise.
#pragma once

#include <gtest/gtest.h>

#include "apply/helper_prepare.h"
#include "apply/singbox_process.h"
#include "apply/singbox_stage.h"
#include "config/apply_build.h"
#include "config/config_record.h"

// xray prepared, the configuration generated into the live directory,
// sing-box launched and listening on the TPROXY port. Its pid, or -1 with
// the failing step reported.
inline int start_main_engine(config_record *config) {
  apply_build build(*config);
  helper_plan plan;
  if (config_prepare_xray(config, build, &plan) != 0) {
    ADD_FAILURE() << "xray preparation failed";
    return -1;
  }
  if (singbox_regenerate_config_to_dir(config, build, "/tmp/kestrelix/sing-box.d", "/tmp/kestrelix/rulesets",
                                       "/tmp/kestrelix/status.json") != 0) {
    ADD_FAILURE() << "sing-box configuration failed";
    return -1;
  }
  const int pid = launch_singbox(config);
  if (pid <= 0 || wait_for_process_and_port(pid, config->tproxy_port, 30000) != 0) {
    ADD_FAILURE() << "sing-box did not start listening";
    return -1;
  }
  return pid;
}
