// Generation of the sing-box split configuration into a reload stage.
#pragma once

#include "config/config_record.h"

// Builds the split configuration into `config_dir`, the rule sets into
// `rulesets_dir` and the status document into `status_path`; 0 or -1.
int singbox_regenerate_config_to_dir(config_record *config, const char *config_dir, const char *rulesets_dir,
                                     const char *status_path);
