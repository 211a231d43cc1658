// The bad-interface state as a whole: the current incident interfaces (from
// the snapshot, the persisted incidents or the counters), their
// "interface.health" reports, and the two resets of the retry memory.
#pragma once

#include <string>

// The snapshot's names when it is published (else empty); true when it is.
bool badiface_snapshot_names(std::string *out);
// The interfaces now in incident, space-separated (at most 2047 characters).
std::string badiface_incident_names();
// One "interface.health" incident per name of the text.
void badiface_report_health(const std::string &names, int severity, int state, const char *reason);
// The engine recovered: every interface counts again from zero, the
// interfaces that were failing stay incidents.
void badiface_state_reset_incidents();
// No section enabled: forgets the counters, incidents and Premium entries.
void badiface_state_clear_all();
