// Facts about a configuration record and its build that several steps of the
// sing-box build (and the configuration check) read.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"

// 1 when some section the build keeps enabled does not have disable_fakeip
// in effect.
int config_fakeip_in_use(const config_record *config, const apply_build &build);
