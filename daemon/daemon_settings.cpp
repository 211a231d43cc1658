// The daemon's own settings and the re-arming of its periodic timers (see
// daemon_settings.h).
#include "daemon/daemon_settings.h"

#include <cstring>
#include <string>

#include "apply/singbox_process.h"
#include "cli/dns_query_timeout.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/logger_module_filters.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_timers.h"
#include "daemon/migrations.h"
#include "daemon/startup_settings.h"
#include "daemon/time_of_day_schedule.h"
#include "dns/dns_recovery.h"
#include "dns/dnsmasq_control.h"
#include "health/failover.h"
#include "health/health_worker.h"
#include "platform/process_wide.h"
#include "singbox/ruleset_convert.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr size_t kLogLevelMax = 15;

// The settings as last read and the state of the timers they arm.
struct settings_state {
  daemon_settings_t settings;
  std::atomic<int> failover_monitor_enabled{0};
  std::atomic<int> health_post_reload_check{0};
};

settings_state &state() { return process_wide<settings_state>(); }

struct interval_word {
  const char *word;
  int ms;
};
constexpr interval_word kIntervals[] = {{"1h", 3600000},  {"3h", 10800000},  {"6h", 21600000},
                                        {"12h", 43200000}, {"1d", 86400000}, {"3d", 259200000},
                                        {"off", 0},       {"disabled", 0}};

std::string setting(const char *section, const char *option) {
  std::string value;
  if (kx_uci_get("kestrelix", section, option, value) != 0) value.clear();
  return value;
}

void read_time_of_day(const char *option, std::atomic<int> &hour, std::atomic<int> &minute) {
  int h = DAEMON_UPDATE_HOUR_DEFAULT, m = DAEMON_UPDATE_MINUTE_DEFAULT;
  std::string text = setting("settings", option);
  time_of_day_parse(text.c_str(), &h, &m);
  hour.store(h);
  minute.store(m);
}

void restore_defaults() {
  daemon_settings_t &s = daemon_settings();
  s.health_enabled.store(0);
  s.health_interval_ms.store(DAEMON_HEALTH_INTERVAL_DEFAULT_MS);
  s.lists_interval_ms.store(DAEMON_LISTS_INTERVAL_DEFAULT_MS);
  s.lists_hour.store(DAEMON_UPDATE_HOUR_DEFAULT);
  s.lists_minute.store(DAEMON_UPDATE_MINUTE_DEFAULT);
  s.subs_interval_ms.store(DAEMON_SUBS_INTERVAL_DEFAULT_MS);
  s.subs_hour.store(DAEMON_UPDATE_HOUR_DEFAULT);
  s.subs_minute.store(DAEMON_UPDATE_MINUTE_DEFAULT);
  s.sections_auto_load.store(0);
  s.zapret2_auto_strategies.store(0);
}

void cancel(uloop_timeout &t) {
  if (t.pending) uloop_timeout_cancel(&t);
}

// An apply's post-reload check that has not started yet: armed and waiting,
// or deferred while the work queued behind the apply runs.
bool post_reload_check_waiting() {
  return health_post_reload_check().load() != 0 && daemon_timers().health.pending;
}

}  // namespace

daemon_settings_t &daemon_settings() { return state().settings; }
std::atomic<int> &failover_monitor_enabled() { return state().failover_monitor_enabled; }
std::atomic<int> &health_post_reload_check() { return state().health_post_reload_check; }

int update_interval_parse(const char *text, int default_ms) {
  if (!text || !*text) return default_ms;
  for (const interval_word &w : kIntervals)
    if (strcmp(text, w.word) == 0) return w.ms;
  return default_ms;
}

void daemon_reload_settings() {
  kx_uci_free_context();
  daemon_settings_t &s = daemon_settings();
  const int old_health = s.health_interval_ms.load();
  const int old_lists = s.lists_interval_ms.load(), old_lists_h = s.lists_hour.load(),
            old_lists_m = s.lists_minute.load();
  const int old_subs = s.subs_interval_ms.load(), old_subs_h = s.subs_hour.load(), old_subs_m = s.subs_minute.load();
  restore_defaults();

  s.health_enabled.store(kx_uci_get_bool("kestrelix", "settings", "health_enabled", 0) == 1 ? 1 : 0);
  if (!s.health_enabled.load()) {
    runtime_state_clear_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED);
    runtime_state_clear_marker(RUNTIME_MARKER_CLASH_API_INCIDENT);
  }
  if (!dns_recovery_enabled()) dns_recovery_discard_when_disabled();

  s.health_interval_ms.store(kx_uci_get_int("settings", "health_interval", 600, 60, 3600) * 1000);
  s.lists_interval_ms.store(
      update_interval_parse(setting("settings", "update_interval").c_str(), DAEMON_LISTS_INTERVAL_DEFAULT_MS));
  read_time_of_day("update_time", s.lists_hour, s.lists_minute);

  std::string level = setting("settings", "log_level");
  if (!level.empty()) logger_set_level(startup_log_level_from_text(level.substr(0, kLogLevelMax)));
  logger_set_trace(setting("settings", "show_trace_logs") == "1");
  logger_load_module_filters();
  int dnsmasq_timeout = kx_uci_get_int("settings", "timeout_dnsmasq_restart", 0, 5, 300);
  if (dnsmasq_timeout >= 5) dnsmasq_service_timeout.store(dnsmasq_timeout);

  s.subs_interval_ms.store(update_interval_parse(setting("settings", "subscription_update_interval").c_str(),
                                                 DAEMON_SUBS_INTERVAL_DEFAULT_MS));
  read_time_of_day("subscription_update_time", s.subs_hour, s.subs_minute);
  s.sections_auto_load.store(kx_uci_get_bool("kestrelix", "auto_config", "sections_auto_load", 0) == 1 ? 1 : 0);
  s.zapret2_auto_strategies.store(
      kx_uci_get_bool("kestrelix", "auto_config", "zapret2_auto_strategies", 0) == 1 ? 1 : 0);

  const bool lists_changed = s.lists_interval_ms.load() != old_lists || s.lists_hour.load() != old_lists_h ||
                             s.lists_minute.load() != old_lists_m;
  const bool subs_changed = s.subs_interval_ms.load() != old_subs || s.subs_hour.load() != old_subs_h ||
                            s.subs_minute.load() != old_subs_m;
  if (lists_changed) s.lists_next_due.store(0);
  if (subs_changed) s.subs_next_due.store(0);
  if (lists_changed || subs_changed || s.health_interval_ms.load() != old_health)
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "Daemon settings updated: health=%dms lists=%dms@%02d:%02d subs=%dms@%02d:%02d autoload=%d strat=%d",
               s.health_interval_ms.load(), s.lists_interval_ms.load(), s.lists_hour.load(), s.lists_minute.load(),
               s.subs_interval_ms.load(), s.subs_hour.load(), s.subs_minute.load(), s.sections_auto_load.load(),
               s.zapret2_auto_strategies.load());

  health_load_config();
  lists_read_adblock_convert_timeout();
  dns_query_timeout_load();
  kx_uci_free_context();
}

void health_timer_arm(int delay_ms, bool post_reload_check, bool force) {
  if (force || (daemon_settings().health_enabled.load() && delay_ms > 0)) {
    health_post_reload_check().store(post_reload_check ? 1 : 0);
    daemon_timer_set(&daemon_timers().health, delay_ms < 1 ? 100 : delay_ms);
    return;
  }
  cancel(daemon_timers().health);
  health_post_reload_check().store(0);
}

void failover_timer_arm(int delay_ms) {
  if (failover_monitor_enabled().load())
    daemon_timer_set(&daemon_timers().failover_monitor, delay_ms);
  else
    cancel(daemon_timers().failover_monitor);
}

void lists_update_timer_rearm() {
  daemon_settings_t &s = daemon_settings();
  cancel(daemon_timers().lists_update);
  if (s.lists_interval_ms.load() > 0)
    timer_arm_time_of_day(&daemon_timers().lists_update, daemon_timers().lists_update_job, s.lists_interval_ms.load(),
                          s.lists_hour.load(), s.lists_minute.load(), &s.lists_next_due);
  else
    s.lists_next_due.store(0);
}

void subscriptions_update_timer_rearm() {
  daemon_settings_t &s = daemon_settings();
  cancel(daemon_timers().subscriptions_update);
  if (s.subs_interval_ms.load() > 0)
    timer_arm_time_of_day(&daemon_timers().subscriptions_update, daemon_timers().subscriptions_update_job,
                          s.subs_interval_ms.load(), s.subs_hour.load(), s.subs_minute.load(), &s.subs_next_due);
  else
    s.subs_next_due.store(0);
}

void daemon_rearm_timers(bool after_runtime_change) {
  const bool stopped = runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) > 0;
  if (after_runtime_change) {
    health_timer_arm(singbox_check_timeout_ms(), true, true);
    json_ptr status = failover_status_load();
    int count = failover_count_runtime_sections(status.get());
    int on = count >= 1 && !stopped && singbox_is_running() == 1 ? 1 : 0;
    if (failover_monitor_enabled().exchange(on) != on)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Runtime selector watcher count: %d (%s)", count,
                 on ? "monitor enabled" : "monitor disabled");
  } else {
    // A run that changed nothing keeps a waiting check: the runtime the
    // earlier apply built is still unvalidated, and the periodic arm would
    // put that off by a whole interval, or for good with health checks off.
    if (!post_reload_check_waiting()) health_timer_arm(daemon_settings().health_interval_ms.load(), false, false);
    if (stopped || singbox_is_running() != 1) failover_monitor_enabled().store(0);
  }
  failover_timer_arm(DAEMON_FAILOVER_PERIOD_MS);
  lists_update_timer_rearm();
  subscriptions_update_timer_rearm();
  cancel(daemon_timers().sections_autoload);
  if (daemon_settings().sections_auto_load.load())
    daemon_timer_set(&daemon_timers().sections_autoload, DAEMON_SECTIONS_AUTOLOAD_MS);
  cancel(daemon_timers().zapret_strategies);
  if (daemon_settings().zapret2_auto_strategies.load())
    daemon_timer_set(&daemon_timers().zapret_strategies, ms_until_next_midnight());
}

void daemon_settings_reset_for_tests() {
  restore_defaults();
  daemon_settings().lists_next_due.store(0);
  daemon_settings().subs_next_due.store(0);
  failover_monitor_enabled().store(0);
  health_post_reload_check().store(0);
}
