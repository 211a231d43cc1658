// The catch-all section: which sections may be one, which one an apply keeps,
// and how the load settles the first one (everything below it unreachable,
// FakeIP and ingress normalised around it).
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"

// Predicates give 1 or 0, and 0 for a missing section.
int section_catch_all_eligible(const section_record *section);
int section_is_catch_all(const section_record *section);
// The first catch-all section the apply keeps enabled.
const section_record *config_find_catch_all_section(const config_record *config, const apply_build &build);
// A load step: settles the first catch-all in the record itself, marking the
// sections' load_marks; returns it (none for a missing configuration or when
// no section is a catch-all).
section_record *sections_resolve_catch_all(config_record *config);
