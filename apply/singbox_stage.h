// Generation of the sing-box split configuration into a reload stage.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"

// Builds the split configuration into `config_dir`, the rule sets into
// `rulesets_dir` and the status document into `status_path`; 0 or -1.
// When sing-box refuses the result, the proxies it rejects are dropped per
// section and the build runs once more.
int singbox_regenerate_config_to_dir(const config_record *config, apply_build &build, const char *config_dir,
                                     const char *rulesets_dir, const char *status_path);
// One build: the dnsmasq set configurations of sections without FakeIP,
// the split files, the user's fragments and sing-box's own check. 1 when the
// directory holds a configuration sing-box accepted, else 0.
int singbox_stage_generate(const config_record *config, apply_build &build, const char *config_dir, const char *rulesets_dir);
