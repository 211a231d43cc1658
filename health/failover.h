// Section failover as the daemon's loop uses it: the failover state, the
// selector switch barrier and the failover runtimes the last apply recorded
// in the status document (one object per section).
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <mutex>
#include <string>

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

// The per-section options of the runtime selectors, read from a section's
// status object with their defaults and ranges.
constexpr int FAILOVER_CHECK_INTERVAL_DEFAULT_S = 5;
constexpr int FAILOVER_CHECK_INTERVAL_MIN_S = 5;
constexpr int FAILOVER_CHECK_INTERVAL_MAX_S = 300;
constexpr int FALLBACK_PROBE_TIMEOUT_DEFAULT_S = 3;
constexpr int FALLBACK_PROBE_TIMEOUT_MIN_S = 1;
constexpr int FALLBACK_PROBE_TIMEOUT_MAX_S = 60;
constexpr size_t FAILOVER_TAG_MAX = 159;
constexpr size_t FALLBACK_SELECTOR_TAG_MAX = 127;

bool failover_section_configured(json_object *section);
bool urltest_fallback_section_configured(json_object *section);
// failover_runtime_check_interval in ms (5..300 s, 5 s by default).
int64_t failover_runtime_check_interval_ms(json_object *section);
bool failover_runtime_precheck_backup_enabled(json_object *section);
// urltest_fallback_runtime_probe_timeout in ms (1..60 s, 3 s by default).
int urltest_fallback_probe_timeout_ms(json_object *section);
// A text member (any JSON value as its text) cut to `max` characters; "" when missing.
std::string failover_status_text(json_object *section, const char *key, size_t max = FAILOVER_TAG_MAX);
