// The whole sing-box configuration build from a configuration record.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"
#include "platform/json_ptr.h"

// Why the whole build stops when the first catch-all section cannot be built.
inline constexpr const char *SINGBOX_CATCH_ALL_BUILD_FAILED =
    "terminal catch-all build failed; apply aborted and rollback to baseline";

// The whole build of the document, or none. The build's own results (runtime
// and member tags, statuses, propagated exclusions) go to the sections'
// build records; the configuration-wide ones to the apply's build.
json_ptr config_build_singbox(const config_record *config, apply_build &build, const char *rulesets_dir);
