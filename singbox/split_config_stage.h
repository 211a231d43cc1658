// The stage step of an apply: the whole document built, split into its
// files, the user's fragments copied beside them and the directory checked by
// sing-box.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"

// Build, split, save, copy the fragments and have sing-box check the
// directory. 1 on success, 0 on failure.
int generate_split_config(const config_record *config, apply_build &build, const char *config_dir, const char *rulesets_dir);
