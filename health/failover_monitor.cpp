// The section failover monitor (see failover_monitor.h).
#include "health/failover_monitor.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "health/clash_api.h"
#include "health/failover.h"
#include "health/failover_state.h"
#include "health/health_checks.h"

namespace {

constexpr const char *kModule = "url_watcher";
constexpr size_t kUrlMax = 255;
constexpr const char *kMainSuffix = "__main";
constexpr const char *kBackupSuffix = "__failover";

failover_monitor_hooks g_hooks;

void report(const char *topic, const char *section, int state, const char *reason) {
  if (g_hooks.report_incident)
    g_hooks.report_incident(topic, section, section, FAILOVER_INCIDENT_SEVERITY, state, reason);
}

std::string now_of(json_object *group, size_t max) {
  std::string out;
  json_copy_string(group, "now", out, max + 1);
  return out;
}

bool cancelled(failover_cancel_ctx *cancel) { return failover_cancel_requested(cancel); }

int delay_of(const failover_clash_ops &ops, const std::string &tag, const std::string &url, int timeout_ms) {
  return ops.test_proxy_delay ? ops.test_proxy_delay(tag.c_str(), url.c_str(), timeout_ms, ops.user) : -1;
}

bool select_member(const failover_clash_ops &ops, const std::string &group, const std::string &member) {
  return ops.select_proxy && ops.select_proxy(group.c_str(), member.c_str(), ops.user) == 0;
}

// What one section check works with.
struct section_probe {
  const char *section;
  std::string wrapper, main_tag, backup_tag, url;
  bool precheck;
  int32_t fail_streak;  // F
  int32_t ok_streak;    // K
  bool initial;         // the first check finds the reserve active
};

int32_t failed_count(int32_t fail_streak) { return std::min(fail_streak, FAILOVER_STREAK_THRESHOLD - 1) + 1; }

void log_main_failed(const section_probe &p) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Failover: section %s main failed (%d/%d)", p.section,
             failed_count(p.fail_streak), FAILOVER_STREAK_THRESHOLD);
}

// The selector is on the main pool.
int check_on_main(const section_probe &p, failover_cancel_ctx *cancel, const failover_clash_ops &ops) {
  const int main_delay = delay_of(ops, p.main_tag, p.url, URLTEST_DELAY_TIMEOUT_MS);
  if (cancelled(cancel)) return 1;
  const bool threshold = main_delay < 0 && p.fail_streak >= FAILOVER_STREAK_THRESHOLD - 1;
  if (p.precheck && !threshold) {
    const int backup_delay = delay_of(ops, p.backup_tag, p.url, URLTEST_DELAY_TIMEOUT_MS);
    if (cancelled(cancel)) return 1;
    failover_section_set_backup_delay(p.section, backup_delay);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Failover: section %s backup pre-check %s (%dms)", p.section,
               backup_delay >= 0 ? "OK" : "failed", backup_delay);
  }
  if (!threshold) {
    const bool alive = main_delay >= 0;
    {
      std::lock_guard<std::mutex> switching(failover_switch_mutex());
      failover_state_update(p.section, FAILOVER_ACTIVE_MAIN, alive, alive, false, false);
      if (alive) section_availability_report(p.section, false, false);
    }
    if (alive)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Failover: section %s main OK (%dms)", p.section, main_delay);
    else
      log_main_failed(p);
    return 0;
  }

  // Third failure in a row: a URL-test main pool gets one refresh first.
  int refreshed_delay = -1;
  const int refresh = failover_refresh_urltest_before_reserve(p.main_tag.c_str(), p.url.c_str(), cancel, ops,
                                                              &refreshed_delay);
  if (refresh == URLTEST_REFRESH_CANCELLED) return 1;
  const bool recovered = refresh == URLTEST_REFRESH_MAIN_ALIVE;
  if (recovered)
    logger_log(LOG_LEVEL_INFO, kModule, "Failover: main pool %s recovered after URLTest refresh", p.main_tag.c_str());
  else if (refresh == URLTEST_REFRESH_MAIN_DEAD)
    logger_log(LOG_LEVEL_INFO, kModule, "Failover: main pool %s remains unavailable after URLTest refresh",
               p.main_tag.c_str());

  bool backup_alive = false, switched = false;
  if (!recovered) {
    const int backup_delay = delay_of(ops, p.backup_tag, p.url, URLTEST_DELAY_TIMEOUT_MS);
    if (cancelled(cancel)) return 1;
    failover_section_set_backup_delay(p.section, backup_delay);
    backup_alive = backup_delay >= 0;
  }
  {
    std::lock_guard<std::mutex> switching(failover_switch_mutex());
    if (backup_alive) switched = select_member(ops, p.wrapper, p.backup_tag);
    failover_state_update(p.section, FAILOVER_ACTIVE_MAIN, recovered, recovered, switched, false);
    section_availability_report(p.section, !switched && !recovered, switched);
  }
  if (switched) {
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: runtime failover %s -> %s", p.section, p.main_tag.c_str(),
               p.backup_tag.c_str());
    report("outbound.failover", p.section, 0, "reserve_active");
    return 0;
  }
  if (recovered) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Failover: section %s main OK (%dms)", p.section, refreshed_delay);
    return 0;
  }
  if (!backup_alive)
    logger_log(LOG_LEVEL_WARN, kModule, "Failover: section %s threshold reached, but backup %s probe failed",
               p.section, p.backup_tag.c_str());
  else
    logger_log(LOG_LEVEL_INFO, kModule, "Failover: section %s threshold reached, but selector switch to %s failed",
               p.section, p.backup_tag.c_str());
  log_main_failed(p);
  return 0;
}

// The selector is on the backup.
int check_on_backup(const section_probe &p, failover_cancel_ctx *cancel, const failover_clash_ops &ops) {
  const int backup_delay = delay_of(ops, p.backup_tag, p.url, URLTEST_DELAY_TIMEOUT_MS);
  if (cancelled(cancel)) return 1;
  const int main_delay = delay_of(ops, p.main_tag, p.url, URLTEST_DELAY_TIMEOUT_MS);
  if (cancelled(cancel)) return 1;
  const bool backup_alive = backup_delay >= 0, main_alive = main_delay >= 0;
  const bool failback_due = p.ok_streak >= FAILOVER_STREAK_THRESHOLD - 1 && main_alive;
  bool switched = false;
  {
    std::lock_guard<std::mutex> switching(failover_switch_mutex());
    if (!failback_due) {
      failover_state_update(p.section, FAILOVER_ACTIVE_BACKUP, main_alive, backup_alive, false, false);
      if (backup_alive || !main_alive) section_availability_report(p.section, !backup_alive && !main_alive, true);
    } else {
      switched = select_member(ops, p.wrapper, p.main_tag);
      failover_state_update(p.section, FAILOVER_ACTIVE_BACKUP, main_alive, backup_alive, false, switched);
      if (switched || backup_alive) section_availability_report(p.section, false, !switched);
    }
  }
  if (switched) {
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: runtime failback %s -> %s", p.section, p.backup_tag.c_str(),
               p.main_tag.c_str());
    report("outbound.failover", p.section, 1, "primary_active");
    return 0;
  }
  if (p.initial) {
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: reserve outbound is active on initial runtime check", p.section);
    report("outbound.failover", p.section, 0, "reserve_active");
  }
  if (failback_due)
    logger_log(LOG_LEVEL_INFO, kModule, "Failover: section %s main recovered, but selector switch back to %s failed",
               p.section, p.main_tag.c_str());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Failover: section %s backup=%s(%s) main=%s(%s/%d)", p.section,
             backup_alive ? "ok" : "fail", backup_alive ? "alive" : "dead", main_alive ? "ok" : "fail",
             main_alive ? "recovering" : "dead", main_alive ? p.ok_streak + 1 : 0);
  return 0;
}

// ---- probe run ------------------------------------------------------------------

int default_check(const char *section, json_object *status, failover_cancel_ctx *cancel) {
  return failover_section_check(section, status, cancel);
}

// The items of one run, handed out in order to its threads.
struct probe_run {
  std::vector<failover_probe_item> &items;
  bool (*cancel)(void *);
  void *cancel_arg;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
};

bool probe_run_should_stop(probe_run &run) {
  if (run.stop.load()) return true;
  if (run.cancel && run.cancel(run.cancel_arg)) run.stop.store(true);
  return run.stop.load();
}

void run_item(probe_run &run, failover_probe_item &item) {
  failover_section_schedule_next(item.section, item.interval_ms, env_monotonic_ms());
  failover_cancel_ctx ctx{run.cancel, run.cancel_arg, false};
  item.result = (item.check ? item.check : default_check)(item.section, item.status, &ctx);
  item.cancelled = ctx.cancelled;
  if (item.result != 0 || item.cancelled) run.stop.store(true);
}

void *probe_thread_main(void *arg) {
  probe_run &run = *static_cast<probe_run *>(arg);
  while (!probe_run_should_stop(run)) {
    const size_t index = run.next.fetch_add(1);
    if (index >= run.items.size()) break;
    run_item(run, run.items[index]);
  }
  return nullptr;
}

// A probe thread with the small stack (the default one when it cannot be set).
int start_probe_thread(pthread_t *thread, probe_run *run) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return pthread_create(thread, nullptr, probe_thread_main, run);
  pthread_attr_setstacksize(&attr, FAILOVER_PROBE_STACK);
  const int rc = pthread_create(thread, &attr, probe_thread_main, run);
  pthread_attr_destroy(&attr);
  return rc;
}

// ---- tick ------------------------------------------------------------------------

bool engine_gone(int pid) { return pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH); }

bool singbox_stopped_by_user() { return runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) == 1; }

void run_failover_checks(json_object *status, failover_worker_arg *arg, failover_cancel_ctx *cancel) {
  const int64_t now = env_monotonic_ms();
  failover_state_mark_unseen();
  bool run_cancelled = cancelled(cancel);
  std::vector<failover_probe_item> items;
  if (!run_cancelled && status) {
    json_object_object_foreach(status, name, section) {
      if (name[0] == '_' || !failover_section_configured(section) || !failover_section_check_due(name, now)) continue;
      failover_probe_item item;
      item.section = name;
      item.status = section;
      item.interval_ms = failover_runtime_check_interval_ms(section);
      items.push_back(item);
    }
  }
  if (!items.empty() && !run_cancelled) {
    if (clash_api_probe_version(health_settings_get().clash_api_timeout_ms))
      run_cancelled = failover_run_probes(items, failover_monitor_should_stop, arg) != 0;
    else
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Failover: Clash API unavailable, retrying runtime checks on the next monitor tick");
  }
  // Sections that no longer have a runtime selector lose their state; a
  // cancelled run may not have seen every section.
  if (!run_cancelled) failover_state_drop_unseen();
}

// The fallback selectors of one section: 1 when cancelled.
int scan_fallback_section(const char *name, json_object *section, failover_cancel_ctx *cancel) {
  json_object *tags = json_member(section, "urltest_fallback_runtime_selector_tags");
  if (tags && json_object_is_type(tags, json_type_array) && json_object_array_length(tags) > 0) {
    for (const std::string &tag : json_array_strings(tags)) {
      if (tag.empty()) continue;
      if (cancelled(cancel) || urltest_fallback_scan(name, section, cancel, tag.c_str()) != 0) return 1;
    }
    return 0;
  }
  const std::string tag =
      failover_status_text(section, "urltest_fallback_runtime_selector_tag", FALLBACK_SELECTOR_TAG_MAX);
  if (tag.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule, "Fallback: section %s has no runtime selector tag, skipping runtime check",
               name);
    return 0;
  }
  return urltest_fallback_scan(name, section, cancel, tag.c_str());
}

void run_fallback_scans(json_object *status, failover_cancel_ctx *cancel) {
  if (!status || cancelled(cancel)) return;
  bool api_checked = false;
  json_object_object_foreach(status, name, section) {
    if (name[0] == '_' || !urltest_fallback_section_configured(section)) continue;
    if (cancelled(cancel)) return;
    if (!api_checked) {
      api_checked = true;
      if (!clash_api_probe_version(health_settings_get().clash_api_timeout_ms)) return;
    }
    if (scan_fallback_section(name, section, cancel) != 0) return;
  }
}

}  // namespace

void failover_monitor_install_hooks(const failover_monitor_hooks &hooks) { g_hooks = hooks; }

void section_availability_report(const char *section, bool unavailable, bool on_reserve) {
  report("section.availability", section, unavailable ? 0 : 1,
         on_reserve && !unavailable ? "available_on_reserve" : "all_outbounds_unavailable");
}

bool failover_monitor_should_stop(void *arg) {
  if (daemon_shutdown_requested.load() || !arg) return true;
  const auto *worker = static_cast<const failover_worker_arg *>(arg);
  if (g_hooks.daemon_wants_stop && g_hooks.daemon_wants_stop(worker->generation)) return true;
  return singbox_stopped_by_user() || engine_gone(worker->singbox_pid);
}

int failover_section_check(const char *section, json_object *status, failover_cancel_ctx *cancel,
                           const failover_clash_ops &ops) {
  if (!section || !*section || !failover_section_configured(status)) return 0;
  section_probe p{section, {}, {}, {}, {}, failover_runtime_precheck_backup_enabled(status), 0, 0, false};
  p.wrapper = failover_status_text(status, "wrapper_tag");
  if (p.wrapper.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failover: section %s has no runtime wrapper tag, skipping runtime check",
               section);
    return 0;
  }
  p.main_tag = failover_status_text(status, "failover_main_tag");
  if (p.main_tag.empty()) p.main_tag = std::string(section) + kMainSuffix;
  p.backup_tag = failover_status_text(status, "failover_backup_tag");
  if (p.backup_tag.empty()) p.backup_tag = std::string(section) + kBackupSuffix;
  p.url = failover_status_text(status, "failover_runtime_check_url", kUrlMax);

  // A failed read of the wrapper leaves the mode "main".
  json_ptr wrapper = ops.get_proxy_info ? ops.get_proxy_info(p.wrapper.c_str(), ops.user) : nullptr;
  const std::string now = now_of(wrapper.get(), FAILOVER_TAG_MAX);
  const bool on_backup = !now.empty() && now == p.backup_tag;
  if (cancelled(cancel)) return 1;

  std::optional<struct failover_section_state> state = failover_section_state(section);
  if (state) {
    p.fail_streak = state->main_fail_streak;
    p.ok_streak = state->main_ok_streak;
    p.initial = !state->initialised && on_backup;
  }
  return on_backup ? check_on_backup(p, cancel, ops) : check_on_main(p, cancel, ops);
}

int failover_run_probes(std::vector<failover_probe_item> &items, bool (*cancel)(void *), void *cancel_arg) {
  if (items.empty()) return 0;
  probe_run run{items, cancel, cancel_arg};
  const size_t planned = std::min<size_t>(items.size(), FAILOVER_PROBE_THREADS_MAX);
  if (planned == 1) {
    probe_thread_main(&run);
  } else {
    std::vector<pthread_t> threads;
    for (size_t i = 0; i < planned; ++i) {
      pthread_t t;
      const int rc = start_probe_thread(&t, &run);
      if (rc == 0)
        threads.push_back(t);
      else
        logger_log(LOG_LEVEL_WARN, kModule, "Failed to start failover probe thread %zu/%zu: %d", i + 1, planned, rc);
    }
    for (pthread_t t : threads) pthread_join(t, nullptr);
    if (threads.empty()) probe_thread_main(&run);
  }
  for (const failover_probe_item &item : items)
    if (item.result != 0 || item.cancelled) return 1;
  return run.stop.load() ? 1 : 0;
}

int urltest_fallback_scan(const char *section, json_object *status, failover_cancel_ctx *cancel,
                          const char *selector_tag, const failover_clash_ops &ops) {
  if (cancelled(cancel)) return 1;
  if (!section || !*section || !selector_tag || !*selector_tag || !ops.get_proxy_info) return 0;
  const int timeout_ms = urltest_fallback_probe_timeout_ms(status);
  const std::string url = failover_status_text(status, "urltest_fallback_runtime_check_url", kUrlMax);
  json_ptr selector = ops.get_proxy_info(selector_tag, ops.user);
  if (!selector) return 0;
  const std::string current = now_of(selector.get(), FALLBACK_SELECTOR_TAG_MAX);
  const std::vector<std::string> members = json_array_strings(json_member(selector.get(), "all"));
  if (members.size() < 2) return 0;
  const char *shown = current.empty() ? "(none)" : current.c_str();
  if (!current.empty()) {
    const int delay = delay_of(ops, current, url, timeout_ms);
    if (cancelled(cancel)) return 1;
    if (delay >= 0) return 0;
    logger_log(LOG_LEVEL_WARN, kModule, "[%s] fallback: current proxy %s dead, scanning", section, current.c_str());
  }
  bool any_alive = false;
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string &member = members[i];
    if (member.empty() || member == current) continue;
    const int delay = delay_of(ops, member, url, timeout_ms);
    if (cancelled(cancel)) return 1;
    if (delay < 0) continue;
    any_alive = true;
    bool selected;
    {
      std::lock_guard<std::mutex> switching(failover_switch_mutex());
      selected = select_member(ops, selector_tag, member);
    }
    if (selected) {
      logger_log(LOG_LEVEL_WARN, kModule, "[%s] fallback: %s -> %s (pos %d, delay %dms)", section, shown,
                 member.c_str(), static_cast<int>(i), delay);
      return 0;
    }
    // A live member the selector refused: the next live one may be taken.
    logger_log(LOG_LEVEL_WARN, kModule, "[%s] fallback: selector switch to %s failed, trying the next member", section,
               member.c_str());
  }
  if (any_alive)
    logger_log(LOG_LEVEL_WARN, kModule, "[%s] fallback: no live proxy could be selected, keeping %s", section, shown);
  else
    logger_log(LOG_LEVEL_WARN, kModule, "[%s] fallback: all %d proxies dead, keeping %s", section,
               static_cast<int>(members.size()), shown);
  return 0;
}

void failover_monitor_tick(failover_worker_arg *arg) {
  if (!arg || daemon_shutdown_requested.load()) return;
  arg->singbox_pid = g_hooks.engine_pid ? g_hooks.engine_pid() : 0;
  if (singbox_stopped_by_user() || arg->singbox_pid <= 0) {
    failover_state_clear();
    return;
  }
  const int64_t start = env_monotonic_ms();
  json_ptr status = failover_status_load();
  failover_cancel_ctx cancel{failover_monitor_should_stop, arg, false};
  run_failover_checks(status.get(), arg, &cancel);
  run_fallback_scans(status.get(), &cancel);
  logger_log(LOG_LEVEL_DEBUG, "daemon", "Runtime selector monitor tick completed in %lld ms",
             static_cast<long long>(env_monotonic_ms() - start));
}

void *failover_monitor_worker(void *arg) {
  auto *worker = static_cast<failover_worker_arg *>(arg);
  const uint32_t generation = worker ? worker->generation : 0;
  failover_monitor_tick(worker);
  delete worker;
  if (g_hooks.worker_finish) g_hooks.worker_finish(generation);
  return nullptr;
}
