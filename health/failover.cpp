// The switch barrier and the status document reads of section failover. The
// URL-test refresh is not part of this build yet: no lease is ever held.
#include "health/failover.h"

#include <optional>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/unavailable.h"

namespace {

constexpr char kStatusDocument[] = "/tmp/kestrelix/status.json";

bool runtime_configured(json_object *section) {
  return json_object_is_type(section, json_type_object) &&
         (json_get_bool(section, "failover_runtime_configured") ||
          json_get_bool(section, "urltest_fallback_runtime_configured"));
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

int urltest_refresh_in_flight() {
  feature_unavailable("failover", "the URL-test refresh lease");
  return 0;
}
