// Policy routing as the WAN reconciliation uses it: the source routes of
// routing table 100 for incoming devices.
#pragma once

// Makes the source routes of table 100 for the incoming devices (NULL: every
// configured one) match their networks; 1 changed, 0 nothing changed, -1 on
// error.
int routing_reconcile_incoming_routes(const char *const *devices);
