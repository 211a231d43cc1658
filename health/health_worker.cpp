// The health worker's entry, check cycle and sing-box liveness accounting
// (see health_worker.h).
#include "health/health_worker.h"

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <memory>
#include <set>
#include <vector>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "components/zapret2_manager.h"
#include "health/badiface_state.h"
#include "health/component_checks.h"
#include "dns/dns_bootstrap_recovery.h"
#include "dns/engine_dns_backup.h"
#include "health/health_checks.h"
#include "health/interface_recovery.h"
#include "health/urltest_refresh.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "health_monitor";
constexpr const char *kDaemonModule = "daemon";
constexpr int kRecoveryLimit = 3;
constexpr int kEmptyRetryLogEvery = 6;
constexpr int kHighFdCount = 500;
constexpr int kHighRssKb = 32768;
constexpr int kSeverityError = 2;
constexpr size_t kHostSlots = 8;
constexpr size_t kHostMax = 63;
constexpr const char *kDefaultPingTargets = "77.88.8.8 8.8.8.8";
constexpr const char *kDefaultOperaHosts = "www.google.com www.wikipedia.org";

// The published check summary: two slots, the one at index is current; a
// publish fills the other and flips the index under the lock.
struct health_summary_state {
  kx_mutex lock;
  std::string text[2] GUARDED_BY(lock);
  std::atomic<int> index{0};
};

// The health worker's process-wide state.
struct health_worker_state {
  health_summary_state summary;
  // Touched by the health worker's thread only.
  int empty_config_retries = 0;
};

health_worker_state &worker_state() { return process_wide<health_worker_state>(); }

const health_hooks &hooks() { return health_hooks_get(); }
bool engine_running() { return hooks().engine_running && hooks().engine_running() == 1; }
bool marker_set(int marker) { return runtime_state_get_marker(marker) > 0; }
void clear(int marker) { runtime_state_clear_marker(marker); }
void request_causes(uint32_t causes) {
  if (hooks().request_dns_recovery) hooks().request_dns_recovery(causes);
}
void request_reload(uint32_t bits) {
  if (hooks().request_reload) hooks().request_reload(bits);
}
void report_engine(int state, const char *reason) {
  if (hooks().report_incident) hooks().report_incident("runtime.engine", "sing-box", "", kSeverityError, state, reason);
}
bool sections_enabled() { return runtime_state_get_sections_runtime_enabled() > 0; }

bool host_token_valid(const std::string &t) {
  if (t.empty() || t.size() > kHostMax || t[0] == '.' || t[0] == '-') return false;
  for (unsigned char c : t)
    if (!isalnum(c) && c != '.' && c != '-') return false;
  return true;
}

// Blank-separated host tokens, invalid ones logged and skipped, duplicates
// dropped; the default list when nothing usable remains.
int parse_hosts(const std::string &text, const char *fallback, std::string *slots) {
  std::set<std::string> seen;
  int count = 0;
  auto take = [&](const std::string &source, bool log) {
    size_t pos = 0;
    while (pos < source.size() && static_cast<size_t>(count) < kHostSlots) {
      const size_t start = source.find_first_not_of(" \t\r\n", pos);
      if (start == std::string::npos) break;
      const size_t end = source.find_first_of(" \t\r\n", start);
      const std::string token = source.substr(start, end == std::string::npos ? std::string::npos : end - start);
      pos = end == std::string::npos ? source.size() : end;
      if (!host_token_valid(token)) {
        if (log) logger_log(LOG_LEVEL_ERR, kModule, "Skipping invalid host token: %.40s", token.c_str());
        continue;
      }
      if (seen.insert(token).second) slots[count++] = token;
    }
  };
  take(text, true);
  if (count == 0) take(fallback, false);
  return count;
}

void resume_and_report_if_failed() {
  const bool was_failing = marker_set(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED);
  health_resume_actions();
  if (was_failing) report_engine(1, "recovered");
}

// Clears a counting marker with its "recovered" line.
void clear_counter(int marker, const char *subject) {
  if (!marker_set(marker)) return;
  const int n = health_marker_count(marker);
  clear(marker);
  if (n < 1)
    logger_log(LOG_LEVEL_WARN, kDaemonModule, "%s recovered", subject);
  else
    logger_log(LOG_LEVEL_WARN, kDaemonModule, "%s recovered after %d failed check(s)", subject, n);
}

void clear_suspension() {
  clear(RUNTIME_MARKER_HEALTH_SUSPENDED);
  clear(RUNTIME_MARKER_HEALTH_ROLLBACK_DONE);
}

// Entry step 3 (periodic runs); false when the worker must finish now.
bool entry_periodic_markers() {
  if (marker_set(RUNTIME_MARKER_SINGBOX_STOPPED)) {
    if (engine_running()) resume_and_report_if_failed();
    clear(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
    return true;
  }
  if (!marker_set(RUNTIME_MARKER_EMPTY_CONFIG_RETRY)) return true;
  if (worker_state().empty_config_retries++ % kEmptyRetryLogEvery == 0)
    logger_log(LOG_LEVEL_INFO, kDaemonModule,
               "empty_config_retry active: triggering reload to retry (subscription/sections may have recovered)");
  clear(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED);
  clear(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED);
  clear_suspension();
  request_causes(HEALTH_CAUSE_EMPTY_CONFIG);
  return false;
}

// Entry step 4; false when the worker must finish now.
bool entry_recovery_count() {
  const int count = health_marker_count(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED);
  if (count < kRecoveryLimit) {
    clear_suspension();
    return true;
  }
  if (!sections_enabled()) {
    for (int m : {RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED, RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED,
                  RUNTIME_MARKER_CLASH_API_INCIDENT, RUNTIME_MARKER_BADIFACE_RECOVERY_FAILED})
      clear(m);
    badiface_state_clear_all();
    clear_suspension();
    logger_log(LOG_LEVEL_INFO, kDaemonModule, "No enabled sections - recovery markers cleared");
    return true;
  }
  if (marker_set(RUNTIME_MARKER_HEALTH_ROLLBACK_DONE) || marker_set(RUNTIME_MARKER_HEALTH_SUSPENDED)) return false;
  const bool running = engine_running();
  if (running && kx_uci_get_bool("kestrelix", "settings", "singbox_double_check", 0) == 1) {
    logger_log(LOG_LEVEL_ERR, kDaemonModule, "sing-box recovery marker reached max, deferring to active double-check probe");
    return true;
  }
  if (!running) {
    logger_log(LOG_LEVEL_ERR, kDaemonModule,
               "sing-box recovery exhausted (%d attempts), requesting rollback. Wake up, brodyaga...", count);
    report_engine(0, "recovery_exhausted");
    // No manual stop: once the cause is mended, the next reload starts the
    // runtime again (and ends the suspension).
    runtime_state_set_marker(RUNTIME_MARKER_HEALTH_ROLLBACK_DONE, "");
    runtime_state_set_marker(RUNTIME_MARKER_HEALTH_SUSPENDED, "");
    request_reload(HEALTH_RELOAD_ROLLBACK);
    return false;
  }
  health_resume_actions();
  logger_log(LOG_LEVEL_INFO, kDaemonModule, "sing-box recovered externally, resuming health checks");
  report_engine(1, "recovered");
  return true;
}

bool resolver_answers(const char *label, bool use_effective) {
  return hooks().resolver_probe && hooks().resolver_probe(label, use_effective) == 1;
}

void dns_recovery_succeeded() {
  logger_log(LOG_LEVEL_INFO, kDaemonModule, "DNS recovery: effective DNS resolver works, API retry unblocked");
  runtime_state_clear_engine_backup();
  system_dns_clear_broken();
  runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, false);
}

// A DNS recovery asked by the marker while no runtime serves the common
// health probe: the servers pass, then a check of the effective resolver.
void marker_dns_recovery() {
  logger_log(LOG_LEVEL_INFO, kDaemonModule, "DNS recovery triggered by marker");
  const int rc = dns_recovery_check_servers(0);
  if (rc == 1) {
    if (!sections_enabled() || !engine_running()) {
      logger_log(LOG_LEVEL_ERR, kDaemonModule,
                 "DNS recovery: no active managed runtime, queueing full apply instead of sing-box reload");
      request_reload(HEALTH_RELOAD_FULL_APPLY);
    } else {
      logger_log(LOG_LEVEL_WARN, kDaemonModule, "DNS bootstrap auto-updated, triggering sing-box reload");
      request_reload(HEALTH_RELOAD_ENGINE);
    }
  }
  if (rc == -2) {
    logger_log(LOG_LEVEL_ERR, kDaemonModule,
               "DNS recovery aborted after failed persist of candidate DNS replacement; marker preserved and API "
               "remains blocked");
    return;
  }
  if (rc == -1) {
    if (resolver_answers("DNS recovery after candidate persist failure", false))
      dns_recovery_succeeded();
    else
      logger_log(LOG_LEVEL_ERR, kDaemonModule, "DNS still broken after recovery attempt, API stays blocked");
    return;
  }
  if (resolver_answers("DNS recovery verification", true)) return dns_recovery_succeeded();
  if (rc == 1) {
    const int restored = dns_recovery_restore_original();
    if (restored == 1) logger_log(LOG_LEVEL_ERR, kDaemonModule, "DNS recovery failed, original engine DNS restored");
    if (restored < 0)
      logger_log(LOG_LEVEL_ERR, kDaemonModule, "DNS recovery failed and DNS transaction rollback was incomplete");
  }
  logger_log(LOG_LEVEL_ERR, kDaemonModule, "DNS still broken after recovery attempt, API stays blocked");
}

// Lists the sections miss: one forced lists update per incident.
void check_missing_lists() {
  if (!hooks().missing_lists_note) return;
  const int note = hooks().missing_lists_note();
  if (note == 1) {
    request_reload(HEALTH_RELOAD_LISTS_UPDATE);
    logger_log(LOG_LEVEL_WARN, kModule, "Health: missing lists detected, queued force lists update");
  } else if (note == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Health: missing-list recovery already requested for the current incident");
  }
}

// The snapshot also opens the run's memory delta; false when none was taken.
bool log_process_memory(process_memory_stats_t *snapshot) {
  if (process_memory_snapshot(snapshot) != 0) return false;
  const process_memory_stats_t &m = *snapshot;
  if (m.fd_count > kHighFdCount) logger_log(LOG_LEVEL_ERR, kDaemonModule, "High FD count: %d (possible leak)", m.fd_count);
  if (m.vm_rss_kb > kHighRssKb)
    logger_log(LOG_LEVEL_ERR, kDaemonModule, "High memory usage: %" PRId64 " KB (anon=%" PRId64 " KB, file=%" PRId64
               " KB, data=%" PRId64 " KB)",
               m.vm_rss_kb, m.rss_anon_kb, m.rss_file_kb, m.vm_data_kb);
  return true;
}

// The failure path: the cycle's verdict is failed and the Clash API check
// runs without recovery.
void failure_path(health_results *r, bool post_reload) {
  r->overall_ok = 0;
  health_check_clash_api(r, post_reload, false);
}

// What the cycle watches besides the proxy runtime.
struct monitored_components {
  bool warp = false, awg_present = false, awg_auto_config = false;
  bool opera_found = false, opera = false;
  bool zapret2 = false, zapret2_auto_strategies = false;
};

bool zapret2_auto_strategies_on() {
  std::string value;
  return kx_uci_get("kestrelix", "auto_config", "zapret2_auto_strategies", value) == 0 && value == "1";
}

void inventory(health_results *r, monitored_components *m) {
  int present = 0, auto_config = 0;
  m->warp = health_warp_configured(r, &present, &auto_config) == 1;
  m->awg_present = present == 1;
  m->awg_auto_config = auto_config == 1;
  std::string opera;
  m->opera_found = find_executable_in_path("opera-proxy", opera, 256) == 1;
  m->opera = false;
  if (!m->opera_found) {
    r->opera_status = HEALTH_STATUS_SKIPPED;
    r->opera_text = "skipped (not installed)";
  } else if (!health_settings_get().opera_monitored) {
    r->opera_status = HEALTH_STATUS_SKIPPED;
    r->opera_text = "skipped (health_opera=0)";
  } else {
    m->opera = true;
  }
  // zapret2 runs on its own daily schedule; health only shows what is in
  // place. The verdict is known here already, so a cycle that ends early
  // still publishes the true one.
  m->zapret2 = zapret2_init_script_exists() == 1;
  m->zapret2_auto_strategies = zapret2_auto_strategies_on();
  r->zapret_status = HEALTH_STATUS_SKIPPED;
  r->zapret_text = !m->zapret2                  ? "skipped (not installed)"
                   : m->zapret2_auto_strategies ? "scheduled (daily at 00:00)"
                                                : "skipped (auto_strategies=0)";
}

// The monitored components that failed (after their recovery step).
int component_problems(const health_results &r, const monitored_components &m) {
  return (m.warp && r.warp_status == HEALTH_STATUS_FAILED ? 1 : 0) +
         (m.opera && r.opera_status == HEALTH_STATUS_FAILED ? 1 : 0);
}

void verdict(health_results *r, bool post_reload, int problems) {
  const bool dns_fail = !r->dns_ok, clash_fail = !r->clash_ok;
  const bool down = !engine_running() && !marker_set(RUNTIME_MARKER_SINGBOX_STOPPED) && sections_enabled();
  if (problems > 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Health check: %d problems detected%s%s%s", problems,
               dns_fail ? " + DNS fail" : "", clash_fail ? " + Clash API fail" : "", down ? " + sing-box DOWN" : "");
  } else if (dns_fail && !down && !clash_fail) {
    logger_log(LOG_LEVEL_WARN, kModule, "Health check: DNS fail%s",
               post_reload ? " (post-reload validation)" : " (recovery pending)");
  } else if (down) {
    logger_log(LOG_LEVEL_WARN, kModule, "Health check: sing-box DOWN (recovery pending)%s",
               dns_fail ? (clash_fail ? " + DNS fail + Clash API fail" : " + DNS fail")
                        : (clash_fail ? " + Clash API fail" : ""));
  } else if (dns_fail) {
    logger_log(LOG_LEVEL_WARN, kModule, "Health check: %d problems detected%s%s%s", 0, " + DNS fail",
               " + Clash API fail", "");
  } else if (clash_fail) {
    logger_log(LOG_LEVEL_WARN, kModule, "Health check: Clash API %s", r->clash_text.c_str());
  } else {
    r->overall_ok = 1;
    logger_log(LOG_LEVEL_DEBUG, kModule, "Health check: all systems operational");
  }
}

void restart_engine_if_asked(const health_results &r, bool post_reload) {
  if (!r.restart_singbox || post_reload) return;
  logger_log(LOG_LEVEL_ERR, kModule, "Health: restarting sing-box (Clash API unavailable)");
  if (hooks().engine_stop) hooks().engine_stop();
  request_causes(HEALTH_CAUSE_ENGINE_RESTARTED);
}

// What one check cycle has learned so far, shared by its steps.
struct cycle_state {
  int sections = 0;
  bool dns_done = false, internet_checked = false, internet_ok = false;
  int post = 0;
};

bool end_with_failure(health_results *r, bool post_reload) {
  failure_path(r, post_reload);
  return false;
}

// A cycle is skipped while sing-box is stopped by the user or the configuration is invalid.
bool skipped_by_marker(health_results *r) {
  if (marker_set(RUNTIME_MARKER_SINGBOX_STOPPED)) {
    r->dns_text = r->clash_text = "skipped (sing-box stopped)";
    logger_log(LOG_LEVEL_INFO, kModule, "Health check skipped: sing-box stopped by user");
    return true;
  }
  if (marker_set(RUNTIME_MARKER_CONFIG_INVALID)) {
    if (health_discard_curl_verification())
      logger_log(LOG_LEVEL_INFO, kModule, "Discarded curl-triggered DNS verification request while configuration is invalid");
    r->dns_text = r->clash_text = "skipped (config invalid)";
    logger_log(LOG_LEVEL_INFO, kModule, "Health check skipped: config invalid");
    return true;
  }
  return false;
}

void log_installed_components(const monitored_components &m, int sections) {
  logger_log(LOG_LEVEL_INFO, kModule,
             "Installed components: AWG=%d (auto_config=%s, health=%s), Opera=%d (health=%s), Zapret2=%d "
             "(auto_strategies=%d), enabled sections=%d",
             m.awg_present ? 1 : 0, m.awg_auto_config ? "on" : "off", m.warp ? "on" : "off", m.opera_found ? 1 : 0,
             kx_uci_get_bool("kestrelix", "settings", "health_opera", 1) == 1 ? "on" : "off", m.zapret2 ? 1 : 0,
             m.zapret2_auto_strategies ? 1 : 0, sections < 0 ? 0 : sections);
}

// A pending DNS verification or recovery, or a reload, checks DNS first; false when the cycle ends there.
bool check_dns_first(health_results *r, bool post_reload, cycle_state &c) {
  bool &internet_checked = c.internet_checked, &internet_ok = c.internet_ok;
  const bool verification = runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) == 1;
  const bool needs = runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY) == 1;
  if (c.sections <= 0 || !(verification || needs || post_reload)) return true;
  if (verification && !needs && !post_reload) {
    internet_checked = true;
    internet_ok = health_check_internet() == 1;
    r->internet_text = internet_ok ? "ok" : "fail";
    if (internet_ok) {
      logger_log(LOG_LEVEL_INFO, kModule, "Internet: ok before curl-triggered DNS verification");
    } else {
      r->overall_ok = 0;
      logger_log(LOG_LEVEL_WARN, kModule, "DNS verification retained while direct IP connectivity is unavailable");
    }
  }
  if (health_check_dns(r, 7, false) < 0) return false;
  if (r->dns_recovery_required) {
    r->overall_ok = 0;
    logger_log(LOG_LEVEL_ERR, kModule, "Confirmed DNS failure requires recovery; skipping remaining connectivity checks");
    health_check_clash_api(r, post_reload, false);
    return false;
  }
  c.dns_done = true;
  return true;
}

// After a reload the bootstrap probe decides; false when it failed the cycle.
bool probe_after_reload(health_results *r, cycle_state &c) {
  c.post = health_post_reload_probe(r);
  if (c.post == 2 || c.post == 3) {
    r->overall_ok = 0;
    health_check_clash_api(r, true, false);
    return false;
  }
  return true;
}

// Direct Internet, unless an earlier step already answered it; false when the cycle failed.
bool check_direct_internet(health_results *r, bool post_reload, const cycle_state &c) {
  if (c.internet_checked) {
    if (!c.internet_ok) {
      logger_log(LOG_LEVEL_INFO, kModule, "Direct Internet: fail");
      return end_with_failure(r, post_reload);
    }
  } else if (c.post == 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "Internet: ok (bootstrap)");
  } else if (health_check_internet() == 1) {
    r->internet_ok = 1;
    r->internet_text = "ok";
    logger_log(LOG_LEVEL_DEBUG, kModule, "Internet: ok");
    if (marker_set(RUNTIME_MARKER_NO_INTERNET)) {
      clear(RUNTIME_MARKER_NO_INTERNET);
      if (!engine_running()) {
        logger_log(LOG_LEVEL_ERR, kModule, "Internet restored, sing-box not running - requesting startup");
        r->startup_requested = 1;
      }
    }
  } else {
    r->internet_text = "fail";
    logger_log(LOG_LEVEL_INFO, kModule, "Direct Internet: fail");
    return end_with_failure(r, post_reload);
  }
  return true;
}

// sing-box checked twice over; false when the cycle failed.
bool double_check_engine(health_results *r, bool post_reload) {
  const int check = health_singbox_double_check(post_reload);
  if (check == -2) {
    r->dns_ok = 0;
    r->dns_text = "fail (post-reload validation)";
    return end_with_failure(r, post_reload);
  }
  if (check == -1) {
    r->dns_text = "SUSPENDED";
    return end_with_failure(r, post_reload);
  }
  return true;
}

// The check cycle's steps; they return early where the cycle ends.
void health_run_steps(health_results *r, bool post_reload) {
  health_opera_recovery_reset();
  health_results_init(r);
  health_warp_configured(r, nullptr, nullptr);
  if (skipped_by_marker(r)) return;
  health_results_init(r);
  monitored_components m;
  inventory(r, &m);
  cycle_state c;
  c.sections = runtime_state_get_sections_runtime_enabled();
  const int sections = c.sections;
  if (sections <= 0) {
    r->dns_ok = 1;
    r->dns_text = "skipped (no enabled sections)";
    logger_log(LOG_LEVEL_DEBUG, kModule, "DNS runtime probe skipped: no enabled runtime sections");
    c.dns_done = true;
  }
  log_installed_components(m, sections);
  if (!check_dns_first(r, post_reload, c)) return;
  if (sections <= 0 && !m.warp && !m.opera && !m.zapret2) {
    clash_api_incident_clear(false);
    logger_log(LOG_LEVEL_INFO, kModule, "No monitored bypass components active");
    r->overall_ok = r->dns_ok && (!c.internet_checked || c.internet_ok);
    return;
  }
  if (post_reload && sections > 0 && !probe_after_reload(r, c)) return;
  if (!check_direct_internet(r, post_reload, c)) return;
  if (sections > 0 && !double_check_engine(r, post_reload)) return;
  if (!c.dns_done && health_check_dns(r, 0, !post_reload) < 0) return;
  health_check_clash_api(r, post_reload, true);
  if (!post_reload) check_missing_lists();
  health_components_check(r, m.warp, m.opera);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Zapret (YouTube): %s", r->zapret_text.c_str());
  if (!post_reload) health_components_recover(r, m.warp, m.opera);
  verdict(r, post_reload, component_problems(*r, m));
  restart_engine_if_asked(*r, post_reload);
}

// The check cycle, traced on every way out.
void health_run(health_results *r, bool post_reload) {
  logger_trace_enter(kModule, "health_run");
  health_run_steps(r, post_reload);
  logger_trace_exit(kModule, "health_run", r->overall_ok);
}

std::string status_text(int status, const std::string &text) {
  return status == HEALTH_STATUS_SKIPPED && !text.empty() ? text : health_check_status_name(status);
}

void publish_and_request(const health_results &r, bool post_reload, int64_t started_ms,
                         const process_memory_stats_t *before) {
  process_memory_stats_t after;
  if (before && process_memory_snapshot(&after) == 0) log_memory_delta(kDaemonModule, "health run", *before, after);
  logger_log(LOG_LEVEL_DEBUG, kDaemonModule, "Health run completed: caller=%s elapsed=%lld ms",
             post_reload ? "post-reload" : "periodic", static_cast<long long>(env_monotonic_ms() - started_ms));
  const std::string summary = "internet=" + (r.internet_text.empty() ? std::string("skipped") : r.internet_text) +
                              " dns=" + r.dns_text + " clash=" + r.clash_text +
                              " warp=" + status_text(r.warp_status, r.warp_text) +
                              " opera=" + status_text(r.opera_status, r.opera_text) +
                              " zapret=" + (r.zapret_text.empty() ? health_check_status_name(r.zapret_status) : r.zapret_text);
  health_summary_publish(summary);
  logger_log(LOG_LEVEL_INFO, kDaemonModule, "Health: %s", summary.c_str());
  if (r.dns_recovery_required) {
    logger_log(LOG_LEVEL_WARN, kDaemonModule, "DNS recovery selected the next state, requesting reload");
    request_causes(r.dns_recovery_causes ? r.dns_recovery_causes : HEALTH_CAUSE_DNS_UNSPECIFIED);
  }
  if (!post_reload && r.startup_requested) {
    logger_log(LOG_LEVEL_WARN, kDaemonModule, "Deferred startup: internet restored, requesting full reload");
    request_causes(HEALTH_CAUSE_DEFERRED_STARTUP);
  }
}

// False when the worker finishes here (no section enabled).
bool liveness_accounting() {
  if (!sections_enabled()) {
    clear_counter(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED, "sing-box (no enabled sections)");
    clear_counter(RUNTIME_MARKER_BADIFACE_RECOVERY_FAILED, "interface (no enabled sections)");
    badiface_state_clear_all();
    return false;
  }
  if (marker_set(RUNTIME_MARKER_CONFIG_INVALID))
    clear_counter(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED, "sing-box (config invalid)");
  const bool running = engine_running();
  if (!running && !marker_set(RUNTIME_MARKER_SINGBOX_STOPPED)) {
    const int count = health_marker_count(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED) + 1;
    if (count > kRecoveryLimit) {
      logger_log(LOG_LEVEL_ERR, kDaemonModule, "%s, recovery gave up after %d attempts", "sing-box not running",
                 kRecoveryLimit);
      return true;
    }
    runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED, std::to_string(count).c_str());
    logger_log(LOG_LEVEL_WARN, kDaemonModule, "%s, requesting recovery reload (%d/%d)", "sing-box not running", count,
               kRecoveryLimit);
    request_causes(HEALTH_CAUSE_ENGINE_DOWN);
    return true;
  }
  if (running && kx_uci_get_bool("kestrelix", "settings", "singbox_double_check", 0) != 1)
    clear_counter(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED, "sing-box");
  return true;
}

void run_worker(const health_worker_start_t &start) {
  if (daemon_shutdown_requested.load()) return;
  const bool post_reload = start.post_reload != 0;
  if (!sections_enabled() && runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) == 1) {
    runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, false);
    logger_log(LOG_LEVEL_DEBUG, kDaemonModule, "Discarded runtime DNS verification request without an active runtime");
  }
  if (sections_enabled() && engine_running()) {
    if (runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) == 1 ||
        runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY) == 1)
      logger_log(LOG_LEVEL_INFO, kDaemonModule,
                 "DNS verification/recovery request deferred to the common runtime health probe");
  } else if (runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY) == 1 &&
             !marker_set(RUNTIME_MARKER_SINGBOX_STOPPED) && !marker_set(RUNTIME_MARKER_HEALTH_SUSPENDED)) {
    marker_dns_recovery();
  }
  if (!post_reload && !entry_periodic_markers()) return;
  if (!entry_recovery_count()) return;
  logger_log(LOG_LEVEL_INFO, kDaemonModule, "Health worker started");
  process_memory_stats_t before;
  const bool measured = log_process_memory(&before);
  const int64_t started = env_monotonic_ms();
  health_results r;
  health_run(&r, post_reload);
  publish_and_request(r, post_reload, started, measured ? &before : nullptr);
  if (liveness_accounting()) interface_recovery_run();
}

}  // namespace

void health_resume_actions() {
  for (int m : {RUNTIME_MARKER_SINGBOX_STOPPED, RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED,
                RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED, RUNTIME_MARKER_BADIFACE_RECOVERY_FAILED})
    clear(m);
  badiface_state_reset_incidents();
  runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, false);
  clear_suspension();
  logger_log(LOG_LEVEL_INFO, kDaemonModule,
             "sing-box started externally while stopped marker was set - resuming health checks");
}

int health_discard_curl_verification() {
  if (!marker_set(RUNTIME_MARKER_CONFIG_INVALID) ||
      runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) != 1)
    return 0;
  return runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, false) == 0 ? 1 : 0;
}

void *health_worker_main(void *arg) {
  std::unique_ptr<health_worker_start_t> start(static_cast<health_worker_start_t *>(arg));
  const health_worker_start_t copy = start ? *start : health_worker_start_t{};
  start.reset();
  run_worker(copy);
  if (hooks().worker_finish) hooks().worker_finish(copy.generation);
  return nullptr;
}

void health_load_config() {
  health_settings s;
  s.clash_api_timeout_ms = kx_uci_get_int_logged("settings", "health_clash_api_timeout", 5, 1, 30, kModule) * 1000;
  s.generate204_timeout_s = kx_uci_get_int_logged("settings", "health_generate204_timeout", 3, 1, 30, kModule);
  std::string targets;
  if (kx_uci_get("kestrelix", "settings", "health_ping_ip", targets) != 0) targets.clear();
  s.ping_count = parse_hosts(targets, kDefaultPingTargets, s.ping_targets);
  std::vector<std::string> opera_values;
  std::string opera_hosts;
  if (kx_uci_get_list("kestrelix", "settings", "health_opera_host", opera_values) == 0)
    for (const std::string &value : opera_values) opera_hosts += value + " ";
  s.opera_count = parse_hosts(opera_hosts, kDefaultOperaHosts, s.opera_hosts);
  s.opera_monitored = kx_uci_get_bool("kestrelix", "settings", "health_opera", 1) == 1;
  health_settings_set(s);
  if (!s.opera_monitored) health_opera_recovery_request_reset();
  urltest_set_extra_timeout_ms(
      kx_uci_get_int_logged("settings", "failover_urltest_extra_timeout", 0, 0, 60, "urltest_refresh") * 1000);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Health config: %d ping IPs, %d opera hosts, opera health=%s", s.ping_count, s.opera_count,
             s.opera_monitored ? "on" : "off");
}

std::string health_summary_read() {
  health_summary_state &summary = worker_state().summary;
  kx_lock_guard lock(summary.lock);
  return summary.text[summary.index.load()];
}

void health_summary_publish(const std::string &text) {
  health_summary_state &summary = worker_state().summary;
  kx_lock_guard lock(summary.lock);
  const int next = 1 - summary.index.load();
  summary.text[next] = text;
  summary.index.store(next);
}
