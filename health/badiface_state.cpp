// The incident view and the resets of the bad-interface state (see
// badiface_state.h).
#include "health/badiface_state.h"

#include <vector>

#include "core/logger.h"
#include "core/runtime_state.h"
#include "health/badiface_retry.h"
#include "health/badiface_snapshot.h"
#include "health/health_checks.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr const char *kTopic = "interface.health";

std::string join(const std::vector<std::string> &names, size_t size) {
  std::string text;
  for (const std::string &name : names) badiface_list_append(&text, size, name);
  return text;
}

}  // namespace

bool badiface_snapshot_names(std::string *out) {
  const badiface_snapshot s = badiface_snapshot_get();
  *out = s.published ? join(s.names, BADIFACE_INCIDENT_LIST_SIZE) : std::string();
  return s.published;
}

std::string badiface_incident_names() {
  std::string names;
  if (badiface_snapshot_names(&names)) return names;
  json_ptr state = badiface_state_load();
  if (!state) return names;
  json_object *incidents = badiface_state_child(state.get(), BADIFACE_KIND_INCIDENTS, false);
  if (!badiface_state_is_empty(incidents)) return badiface_state_names(incidents, BADIFACE_INCIDENT_LIST_SIZE);
  std::vector<std::string> parsed;
  const std::string counted =
      badiface_state_names(badiface_state_child(state.get(), BADIFACE_KIND_RECOVERY, false), BADIFACE_INCIDENT_LIST_SIZE) +
      " " +
      badiface_state_names(badiface_state_child(state.get(), BADIFACE_KIND_BOUNCE, false), BADIFACE_INCIDENT_LIST_SIZE);
  badiface_list_parse(counted.c_str(), parsed);
  return join(parsed, BADIFACE_INCIDENT_LIST_SIZE);
}

void badiface_report_health(const std::string &names, int severity, int state, const char *reason) {
  const health_hooks &hooks = health_hooks_get();
  if (!hooks.report_incident) return;
  std::vector<std::string> parsed;
  badiface_list_parse(names.c_str(), parsed);
  for (const std::string &name : parsed)
    hooks.report_incident(kTopic, name.c_str(), name.c_str(), severity, state, reason);
}

void badiface_state_reset_incidents() {
  std::string snapshot;
  const bool published = badiface_snapshot_names(&snapshot);
  badiface_tables_clear_retry();
  json_ptr state = badiface_state_load();
  bool ok = static_cast<bool>(state);
  std::string incidents = snapshot;
  if (ok) {
    json_object *current = badiface_state_child(state.get(), BADIFACE_KIND_INCIDENTS, false);
    if (published) {
      ok = badiface_set_incidents(state.get(), snapshot.c_str()) == 0;
    } else if (badiface_state_is_empty(current)) {
      incidents =
          badiface_state_names(badiface_state_child(state.get(), BADIFACE_KIND_RECOVERY, false), BADIFACE_RETRY_LIST_SIZE) +
          " " +
          badiface_state_names(badiface_state_child(state.get(), BADIFACE_KIND_BOUNCE, false), BADIFACE_RETRY_LIST_SIZE);
      ok = badiface_set_incidents(state.get(), incidents.c_str()) == 0;
    } else {
      incidents = badiface_state_names(current, BADIFACE_INCIDENT_LIST_SIZE);
    }
    json_object_object_del(state.get(), BADIFACE_KIND_RECOVERY);
    json_object_object_del(state.get(), BADIFACE_KIND_BOUNCE);
    ok = ok && badiface_state_save(state.get()) == 0;
  }
  if (ok)
    badiface_set_monitored_snapshot(nullptr, false);
  else if (!published)
    badiface_set_monitored_snapshot(incidents.c_str(), true);
}

void badiface_state_clear_all() {
  badiface_tables_clear_retry();
  badiface_table_clear(badiface_table_for_kind(BADIFACE_KIND_PREMIUM_REFRESH));
  badiface_set_monitored_snapshot(nullptr, false);
  if (runtime_state_clear_badiface_retry() != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to clear bad interface retry state");
}
