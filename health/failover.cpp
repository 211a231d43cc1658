// The switch barrier and the status document reads of section failover.
#include "health/failover.h"

#include <optional>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"

namespace {

constexpr const char *kStatusDocument = "/tmp/kestrelix/status.json";

bool runtime_configured(json_object *section) {
  return failover_section_configured(section) || urltest_fallback_section_configured(section);
}

// An integer member in seconds within [min, max]; `fallback` when missing,
// not an integer or out of range.
int seconds_in_range(json_object *section, const char *key, int fallback, int min, int max) {
  json_object *v = json_member(section, key);
  if (!v || !json_object_is_type(v, json_type_int)) return fallback;
  const int64_t n = json_object_get_int64(v);
  return n < min || n > max ? fallback : static_cast<int>(n);
}

}  // namespace

std::mutex &failover_switch_mutex() {
  static std::mutex mutex;
  return mutex;
}

void failover_switch_barrier() { std::lock_guard<std::mutex> wait(failover_switch_mutex()); }

json_ptr failover_status_load() {
  std::optional<std::string> text = file_read_all(env_path(kStatusDocument).c_str());
  if (!text) return nullptr;
  return json_parse_object_strict(*text);
}

int failover_count_runtime_sections(json_object *status) {
  if (!json_object_is_type(status, json_type_object)) return 0;
  int count = 0;
  json_object_object_foreach(status, name, section) {
    if (name[0] != '_' && runtime_configured(section)) ++count;
  }
  return count;
}

bool failover_section_configured(json_object *section) {
  return json_object_is_type(section, json_type_object) && json_get_bool(section, "failover_runtime_configured");
}

bool urltest_fallback_section_configured(json_object *section) {
  return json_object_is_type(section, json_type_object) &&
         json_get_bool(section, "urltest_fallback_runtime_configured");
}

int64_t failover_runtime_check_interval_ms(json_object *section) {
  return int64_t{1000} * seconds_in_range(section, "failover_runtime_check_interval",
                                          FAILOVER_CHECK_INTERVAL_DEFAULT_S, FAILOVER_CHECK_INTERVAL_MIN_S,
                                          FAILOVER_CHECK_INTERVAL_MAX_S);
}

bool failover_runtime_precheck_backup_enabled(json_object *section) {
  return json_get_bool(section, "failover_runtime_precheck_backup");
}

int urltest_fallback_probe_timeout_ms(json_object *section) {
  return 1000 * seconds_in_range(section, "urltest_fallback_runtime_probe_timeout", FALLBACK_PROBE_TIMEOUT_DEFAULT_S,
                                 FALLBACK_PROBE_TIMEOUT_MIN_S, FALLBACK_PROBE_TIMEOUT_MAX_S);
}

std::string failover_status_text(json_object *section, const char *key, size_t max) {
  std::string out;
  json_get_as_string(section, key, out, max + 1);
  return out;
}
