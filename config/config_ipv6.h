// Whether IPv6 is in force for a configuration as loaded: the engine's
// switch, or an enabled section's own ("selective IPv6"). How an apply
// stands is config_ipv6_effective (config/apply_build.h).
#pragma once

#include "config/config_record.h"

// The first section, enabled as loaded, whose own ipv6_enabled puts IPv6 in
// force; none when the engine's switch decides or no section does.
const section_record *config_ipv6_enabling_section(const config_record *config);
