// Section failover as the daemon's loop uses it: the failover state, the
// selector switch barrier, the status of failover runtimes and the URL-test
// refresh lease.
#pragma once

#include <json-c/json.h>

#include "platform/json_ptr.h"

// Drops the whole failover section state.
void failover_state_clear();
// Waits until a selector switch in progress has finished.
void failover_switch_barrier();
// The failover status document, or none.
json_ptr failover_status_load();
// Sections with a failover or URL-test fallback runtime.
int failover_count_runtime_sections(json_object *status);
// 1 while a URL-test refresh lease is held.
int urltest_refresh_in_flight();
