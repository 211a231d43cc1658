// Which domain shows whether a section's traffic gets FakeIP answers: a
// well-known domain of the first service its community lists name, else its
// first own domain.
#pragma once

#include <string>

// The domain of the first service whose pattern occurs in the list text
// ("geoblock" before "block"); "" when none does.
std::string fakeip_probe_domain_for_lists(const char *community_lists);
// The section's probe domain: from its community_lists, else the first word
// of its first user_domains value (or user_domains_text); "" without one.
std::string cli_diagnostics_section_probe_domain(const char *section);
// The probe domain of the first enabled, routed section with FakeIP on;
// "" when no section has one.
std::string cli_diagnostics_fakeip_probe_name();
