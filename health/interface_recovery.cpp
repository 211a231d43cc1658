// The monitored-interface step of the health worker (see
// interface_recovery.h).
#include "health/interface_recovery.h"

#include <json-c/json.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/interface_control.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "health/badiface_retry.h"
#include "health/badiface_snapshot.h"
#include "health/badiface_state.h"
#include "health/health_checks.h"
#include "health/interface_monitor.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr const char *kBounceModule = "interface_monitor";
constexpr const char *kStructuralLabel = "interface structural fail";
constexpr const char *kBounceLabel = "interface bounce";
constexpr int kSeverityWarning = 1;
constexpr int kSeverityError = 2;
constexpr int kStateFailed = 0;
constexpr int kStateRecovered = 1;

interface_recovery_hooks g_hooks;

std::vector<std::string> parse(const std::string &text) {
  std::vector<std::string> names;
  badiface_list_parse(text.c_str(), names);
  return names;
}

void request_recovery_reload() {
  const health_hooks &hooks = health_hooks_get();
  if (hooks.request_dns_recovery) hooks.request_dns_recovery(HEALTH_CAUSE_MONITORED_INTERFACE);
}

// The "interface check ... recovered" lines of an earlier failed check.
void interface_check_recovery_lines() {
  std::string text;
  if (runtime_state_get_marker(RUNTIME_MARKER_BADIFACE_RECOVERY_FAILED, &text) <= 0) return;
  const int count = atoi(text.c_str());
  const size_t newline = text.find('\n');
  const std::string reason = newline == std::string::npos ? std::string() : text.substr(newline + 1);
  runtime_state_clear_marker(RUNTIME_MARKER_BADIFACE_RECOVERY_FAILED);
  const char *subject = "interface check";
  if (count < 1 && reason.empty()) logger_log(LOG_LEVEL_WARN, kModule, "%s recovered", subject);
  if (count < 1 && !reason.empty()) logger_log(LOG_LEVEL_WARN, kModule, "%s recovered: %s", subject, reason.c_str());
  if (count >= 1 && reason.empty())
    logger_log(LOG_LEVEL_WARN, kModule, "%s recovered after %d failed check(s)", subject, count);
  if (count >= 1 && !reason.empty())
    logger_log(LOG_LEVEL_WARN, kModule, "%s recovered after %d failed check(s): %s", subject, count, reason.c_str());
}

// One more failing cycle of the kind, persisted, else in memory.
badiface_bump_result count_failing(const char *kind, const std::string &failing, const char *persist_error) {
  badiface_bump_result result;
  if (badiface_attempts_bump(kind, failing.c_str(), &result) == 0) {
    badiface_table_clear(badiface_table_for_kind(kind));
    return result;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "%s", persist_error);
  badiface_attempts_bump_memory(kind, failing.c_str(), &result);
  return result;
}

// Restarts the interface through the first UCI section that names it; true
// when one restart succeeded.
bool bounce_interface(const std::string &name) {
  if (!is_valid_interface_name(name)) {
    logger_log(LOG_LEVEL_WARN, kBounceModule, "Cannot bounce invalid interface name: %s", name.c_str());
    return false;
  }
  bool found = false;
  if (interface_monitor_network_section_exists(name)) {
    found = true;
    logger_log(LOG_LEVEL_INFO, kBounceModule, "Bouncing monitored interface via ifdown/ifup: %s", name.c_str());
    if (network_restart(name.c_str()) == 0) return true;
    logger_log(LOG_LEVEL_ERR, kBounceModule, "ifdown/ifup failed for network interface %s", name.c_str());
  }
  const struct {
    const char *option, *found_line, *failed_line;
  } owners[] = {
      {"device", "Bouncing monitored interface %s via owning UCI section %s", "ifdown/ifup failed for owning section %s of %s"},
      {"ifname", "Bouncing monitored interface %s via UCI ifname section %s", "ifdown/ifup failed for ifname section %s of %s"},
  };
  for (const auto &owner : owners) {
    char section[KX_UCI_SECTION_NAME_OUT] = {};
    if (kx_uci_find_section_by_option("network", owner.option, name.c_str(), section) != 0) continue;
    found = true;
    logger_log(LOG_LEVEL_INFO, kBounceModule, owner.found_line, name.c_str(), section);
    if (network_restart(section) == 0) return true;
    logger_log(LOG_LEVEL_ERR, kBounceModule, owner.failed_line, section, name.c_str());
  }
  if (!found)
    logger_log(LOG_LEVEL_WARN, kBounceModule, "No safe UCI-backed bounce method for monitored interface %s", name.c_str());
  return false;
}

void act_on_structural(const std::string &structural, std::string *exhausted) {
  if (structural.empty()) return badiface_note_recovered(BADIFACE_KIND_RECOVERY, kStructuralLabel);
  const badiface_bump_result r = count_failing(
      BADIFACE_KIND_RECOVERY, structural,
      "Failed to persist per-interface bad interface recovery state, using in-memory fallback");
  if (!r.retry.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule, "Bad interface structural fail detected: %s, signaling recovery reload (%d/%d)",
               r.retry.c_str(), r.highest, BADIFACE_ATTEMPT_LIMIT);
    request_recovery_reload();
  }
  if (!r.exhausted.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Bad interface structural fail detected: %s, recovery attempts exhausted after %d attempts",
               r.exhausted.c_str(), BADIFACE_ATTEMPT_LIMIT);
    badiface_list_append(exhausted, BADIFACE_INCIDENT_LIST_SIZE, r.exhausted);
  }
}

void act_on_probe(const std::string &probe, std::string *exhausted) {
  if (probe.empty()) return badiface_note_recovered(BADIFACE_KIND_BOUNCE, kBounceLabel);
  const badiface_bump_result r =
      count_failing(BADIFACE_KIND_BOUNCE, probe,
                    "Failed to persist per-interface bad interface bounce state, using in-memory fallback");
  if (!r.retry.empty()) {
    int bounced = 0;
    for (const std::string &name : parse(r.retry))
      if (bounce_interface(name)) ++bounced;
    logger_log(LOG_LEVEL_WARN, kModule, "Bad interface probe fail detected: %s, bouncing interface(s) (%d/%d); bounced %d",
               r.retry.c_str(), r.highest, BADIFACE_ATTEMPT_LIMIT, bounced);
  }
  if (!r.exhausted.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule, "Bad interface probe fail detected: %s, bounce attempts exhausted after %d attempts",
               r.exhausted.c_str(), BADIFACE_ATTEMPT_LIMIT);
    badiface_list_append(exhausted, BADIFACE_INCIDENT_LIST_SIZE, r.exhausted);
  }
}

// Drops the interface's recovery and bounce entries from `state`.
void forget_counts(json_object *state, const std::string &name) {
  for (const char *kind : {BADIFACE_KIND_RECOVERY, BADIFACE_KIND_BOUNCE}) {
    badiface_table_remove(badiface_table_for_kind(kind), name);
    json_object *member = badiface_state_child(state, kind, false);
    if (!member) continue;
    json_object_object_del(member, name.c_str());
    if (badiface_state_is_empty(member)) json_object_object_del(state, kind);
  }
}

// An exhausted Premium interface gets one configuration refresh; true when
// it is queued, false when the interface is to be treated as exhausted.
bool premium_refresh_once(const std::string &name) {
  badiface_retry_table *table = badiface_table_for_kind(BADIFACE_KIND_PREMIUM_REFRESH);
  json_ptr state = badiface_state_load();
  json_object *member = state ? badiface_state_child(state.get(), BADIFACE_KIND_PREMIUM_REFRESH, false) : nullptr;
  if (state && ((member && json_object_object_get_ex(member, name.c_str(), nullptr)) ||
                badiface_table_get(table, name) > 0)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Premium interface %s recovery exhausted after config refresh", name.c_str());
    return false;
  }
  bool saved = false;
  if (state) {
    badiface_table_set(table, name, 1);
    member = badiface_state_child(state.get(), BADIFACE_KIND_PREMIUM_REFRESH, true);
    if (member) json_object_object_add(member, name.c_str(), json_object_new_int(1));
    forget_counts(state.get(), name);
    saved = member && badiface_state_save(state.get()) == 0;
  }
  if (!saved) {
    logger_log(LOG_LEVEL_ERR, kModule, "Premium interface %s recovery state update failed", name.c_str());
    return false;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Premium interface %s recovery attempts exhausted, queuing config refresh",
             name.c_str());
  if (g_hooks.premium_queue_refresh && g_hooks.premium_queue_refresh(name.c_str()) == 0) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Premium interface %s config refresh queued; health checks will resume after it completes", name.c_str());
    return true;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Premium interface %s config refresh could not be queued", name.c_str());
  return false;
}

void settle_exhausted(const std::string &exhausted, const std::string &structural, const std::string &probe) {
  const std::vector<std::string> structural_names = parse(structural), probe_names = parse(probe);
  std::string report;
  for (const std::string &name : parse(exhausted)) {
    const bool premium = g_hooks.premium_has_source && g_hooks.premium_has_source(name.c_str()) == 1;
    if (premium && premium_refresh_once(name)) continue;
    badiface_mark_exhausted(name, badiface_list_contains(structural_names, name),
                            badiface_list_contains(probe_names, name));
    badiface_list_append(&report, BADIFACE_INCIDENT_LIST_SIZE, name);
  }
  if (!report.empty()) badiface_report_health(report, kSeverityError, kStateFailed, "recovery_exhausted");
}

void no_failure(const std::string &tested) {
  const std::string recovered = badiface_recovered_list(badiface_incident_names().c_str(), "", "", tested.c_str());
  interface_check_recovery_lines();
  badiface_note_recovered(BADIFACE_KIND_RECOVERY, kStructuralLabel);
  badiface_note_recovered(BADIFACE_KIND_BOUNCE, kBounceLabel);
  badiface_report_health(recovered, kSeverityWarning, kStateRecovered, "recovered");
  badiface_state_refresh(nullptr);
}

void failures(const std::string &probe, const std::string &structural, const std::string &tested) {
  const std::string incidents = badiface_incident_names();
  const std::string recovered =
      badiface_recovered_list(incidents.c_str(), structural.c_str(), probe.c_str(), tested.c_str());
  interface_check_recovery_lines();
  std::string exhausted;
  act_on_structural(structural, &exhausted);
  act_on_probe(probe, &exhausted);
  settle_exhausted(exhausted, structural, probe);
  const std::vector<std::string> open = parse(incidents);
  std::string newly_failing;
  for (const std::string &name : parse(structural + " " + probe))
    if (!badiface_list_contains(open, name)) badiface_list_append(&newly_failing, BADIFACE_INCIDENT_LIST_SIZE, name);
  badiface_report_health(newly_failing, kSeverityWarning, kStateFailed, "unavailable");
  badiface_report_health(recovered, kSeverityWarning, kStateRecovered, "recovered");
  badiface_state_refresh((structural + " " + probe).c_str());
}

}  // namespace

void interface_recovery_install_hooks(const interface_recovery_hooks &hooks) { g_hooks = hooks; }

void interface_recovery_run() {
  std::string probe, structural, tested;
  process_memory_stats_t before, after;
  const bool measured = process_memory_snapshot(&before) == 0;
  const int result = routing_check_bad_interfaces(&probe, &structural, &tested);
  if (measured && process_memory_snapshot(&after) == 0)
    log_memory_delta(kModule, "bad interface probe", before, after);
  if (result == 0)
    no_failure(tested);
  else
    failures(probe, structural, tested);
}
