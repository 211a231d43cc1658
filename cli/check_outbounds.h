// The per-section outbound report of the status page: what each routing
// section is configured to do, what the running engine applies, where its
// traffic leaves the router and whether that endpoint answers, followed by a
// few global settings and the state of zapret and zapret2.
#pragma once

#include <json-c/json.h>

// Prints the report as one compact JSON object on standard output.
void cli_diagnostics_check_outbounds();
// The report itself (the caller owns it); every link it shows is reduced to
// scheme, host and port.
json_object *cli_diagnostics_outbounds_report();

// Adds the subscription filter counters "seen", "allowed" and "excluded" of
// `added` into `target` (a missing counter counts 0).
void cli_diagnostics_add_filter_counters(json_object *target, json_object *added);
