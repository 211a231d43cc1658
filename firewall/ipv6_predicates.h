// When IPv6 is in use: for the whole engine, or only through sections that
// switch it on for themselves ("selective IPv6"). The section-level
// predicates live with the section utilities (config/section_utils.h).
#pragma once

struct config_record;
struct section_record;

// Sets the record's ipv6_effective: the engine's ipv6_enabled, or on when an
// enabled section has its own ipv6_enabled. Returns that section (none when
// the engine's flag decided or no section did).
section_record *config_update_effective_ipv6(config_record *config);
