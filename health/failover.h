// Section failover as the daemon's loop uses it: the failover state, the
// selector switch barrier, the status of failover runtimes and the URL-test
// refresh lease.
#pragma once

#include <json-c/json.h>

#include <mutex>

#include "health/failover_state.h"
#include "platform/json_ptr.h"

// Held around every selector switch together with the state update that
// records it, so a stop, reload or detach never sees a switch half done.
std::mutex &failover_switch_mutex();
// Waits until a selector switch in progress has finished.
void failover_switch_barrier();
// The status document the last apply published, or none when it is missing
// or not a JSON object.
json_ptr failover_status_load();
// Sections (names not beginning with "_") with a failover or URL-test
// fallback runtime.
int failover_count_runtime_sections(json_object *status);
// 1 while a URL-test refresh lease is held.
int urltest_refresh_in_flight();
