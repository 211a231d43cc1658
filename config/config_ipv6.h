// Whether IPv6 is in force for a configuration: the engine's switch, or an
// enabled section's own ("selective IPv6"), as the sections stand now.
#pragma once

#include "config/config_record.h"

bool config_ipv6_effective(const config_record *config);
// The first enabled section whose own ipv6_enabled puts IPv6 in force; none
// when the engine's switch decides or no section does.
const section_record *config_ipv6_enabling_section(const config_record *config);
