// The checks of a health run (see health_checks.h).
#include "health/health_checks.h"

#include <atomic>
#include <cstdlib>

#include "core/bash_executor.h"
#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/http_client.h"
#include "core/http_fallback.h"
#include "core/http_transport_state.h"
#include "core/http_url_redact.h"
#include "core/icmp_ping.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/runtime_state.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "dns/dns_bootstrap_retry.h"
#include "dns/dns_main_cycle.h"
#include "dns/dns_recovery.h"
#include "dns/dns_temporary_return.h"
#include "health/clash_api.h"
#include "health/dns_recovery_gate.h"
#include "health/dns_runtime_probe.h"

std::atomic<int> health_dns_failure_deferred{0};

namespace {

constexpr const char *kModule = "health_monitor";
constexpr int kConfirmCount = 3;
constexpr int kConfirmTimeoutS = 3;
constexpr int kClashRestartLimit = 3;
constexpr int kClashGaveUp = kClashRestartLimit + 1;
constexpr int kSeverityError = 2;
constexpr int kStateIncident = 0;
constexpr int kStateRecovered = 1;
constexpr uint32_t kReloadFull = 0x1;

// Installed once at start-up, before the worker starts; read without a lock.
health_hooks g_hooks;

// The checks' shared state: the settings the worker reloads while the bus
// reads them, and whether the last check found direct Internet lost.
struct health_checks_state {
  kx_mutex settings_lock;
  health_settings settings GUARDED_BY(settings_lock);
  std::atomic<int> direct_lost{0};
};
health_checks_state g_health;

bool engine_running() { return g_hooks.engine_running && g_hooks.engine_running() == 1; }

void report(const char *topic, const char *subject, int state, const char *reason) {
  if (g_hooks.report_incident) g_hooks.report_incident(topic, subject, "", kSeverityError, state, reason);
}

bool marker_set(int marker) { return runtime_state_get_marker(marker) > 0; }

bool settings_flag(const char *option, int def) { return kx_uci_get_bool("kestrelix", "settings", option, def) == 1; }

void clear_dns_recovery_state_flags() {
  runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, false);
  system_dns_clear_broken();
  runtime_state_clear_engine_backup();
}

// Automatic DNS recovery is off: the recovery state goes. A temporary
// fallback still running (a return record) is only taken away by a rebuild
// with the configured DNS, so its records stay until that rebuild.
void drop_recovery_state_when_disabled() {
  runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, false);
  runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, false);
  dns_recovery_main_reset();
  dns_recovery_pending_t pending;
  if (runtime_state_dns_recovery_pending(&pending) == 0 && pending.has_return) {
    if (g_hooks.request_reload) g_hooks.request_reload(kReloadFull);
    logger_log(LOG_LEVEL_INFO, "daemon", "Automatic DNS Recovery is disabled; queued reload with configured UCI DNS");
    return;
  }
  runtime_state_clear_dns_returns(true, true);
  runtime_state_clear_engine_backup();
}

void dns_passed(health_results *r, const dns_runtime_probe_result &probe, bool recovery_on, bool process_return) {
  r->dns_ok = 1;
  r->dns_text = "ok";
  const bool attributed = !recovery_on || dns_recovery_attribute_health_result(&probe) == 1;
  if (attributed) {
    runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, false);
    if (runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY) == 1 || system_dns_is_broken()) {
      clear_dns_recovery_state_flags();
      logger_log(LOG_LEVEL_WARN, kModule, "DNS runtime recovered; recovery state cleared");
    }
    if (process_return && settings_flag("health_dns_server_check", 0)) dns_recovery_process_return();
  } else if (dns_recovery_main_retry_due()) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "DNS runtime probe passed on the preserved previous DNS state; exhausted dns-main retry remains deferred");
  } else {
    r->dns_recovery_required = 1;
    r->dns_recovery_causes |= DNS_PROBE_LEVEL_MAIN;
    logger_log(LOG_LEVEL_WARN, kModule,
               "DNS runtime probe passed on the previous applied DNS state; pending dns-main apply reload retained");
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "DNS: ok");
}

// true when it marked a recovery.
bool dns_failed(health_results *r, int level, uint32_t causes, bool recovery_on) {
  r->dns_ok = 0;
  bool required = false;
  auto require = [&]() {
    if (!recovery_on) return;
    r->dns_recovery_required = 1;
    r->dns_recovery_causes |= causes;
    required = true;
  };
  switch (level) {
    case 1:
      r->dns_text = "fail (bootstrap)";
      logger_log(LOG_LEVEL_ERR, kModule, "DNS failure classified: bootstrap DNS unavailable");
      report("dns.runtime", "bootstrap", kStateIncident, "unavailable");
      if (recovery_on && dns_recovery_bootstrap_retry_valid() == 1)
        logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap DNS recovery remains deferred after candidate exhaustion");
      else
        require();
      break;
    case 2:
      r->dns_text = "fail (dns-main)";
      logger_log(LOG_LEVEL_ERR, kModule, "DNS failure classified: bootstrap works, dns-main unavailable");
      report("dns.runtime", "main", kStateIncident, "unavailable");
      require();
      break;
    case 3:
      r->dns_text = "fail (outbound)";
      if (runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY) == 1 || system_dns_is_broken()) {
        clear_dns_recovery_state_flags();
        logger_log(LOG_LEVEL_WARN, kModule, "DNS upstream confirmed directly; system resolver recovery state cleared");
      }
      logger_log(LOG_LEVEL_ERR, kModule,
                 "DNS failure classified: configured upstream works directly, runtime outbound path unavailable; DNS "
                 "recovery suppressed");
      break;
    case 4:
      r->dns_text = "fail (dnsmasq)";
      logger_log(LOG_LEVEL_ERR, kModule, "DNS failure classified: dns-main works, dnsmasq chain unavailable");
      report("dns.runtime", "dnsmasq", kStateIncident, "unavailable");
      require();
      break;
    default:
      r->dns_text = "fail (unclassified)";
      logger_log(LOG_LEVEL_ERR, kModule, "DNS runtime probe failed without a classified level");
  }
  if (!recovery_on)
    logger_log(LOG_LEVEL_ERR, kModule, "DNS runtime failure detected; automatic DNS recovery is disabled");
  return required;
}

void store_clash_count(int n) { runtime_state_set_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED, std::to_string(n).c_str()); }

// A probe's label as logged: a URL (it may carry credentials or a token) only
// in its redacted form; a label of the probe's own ("fallback api") as it is.
std::string shown_label(const std::string &label) {
  if (label.empty()) return "<unknown>";
  return label.find("://") == std::string::npos ? label : http_url_redact(label.c_str());
}

// Runs one probe between two memory snapshots and logs what it cost.
template <class Step>
auto measured(const char *label, Step step) {
  process_memory_stats_t before, after;
  const bool have_before = process_memory_snapshot(&before) == 0;
  auto result = step();
  if (have_before && process_memory_snapshot(&after) == 0) log_memory_delta(kModule, label, before, after);
  return result;
}

int clash_skip(health_results *r, const char *why, bool clear_markers) {
  r->clash_ok = 1;
  r->clash_text = "skipped";
  logger_log(LOG_LEVEL_DEBUG, kModule, "Clash API check: skipped (%s)", why);
  if (clear_markers) clash_api_incident_clear(false);
  return 1;
}

}  // namespace

const char *health_check_status_name(int status) {
  static const char *const names[] = {"skipped", "failed", "ok", "recovered", "recovering (async)"};
  return status >= HEALTH_STATUS_SKIPPED && status <= HEALTH_STATUS_RECOVERING ? names[status + 2] : "unknown";
}

void health_install_hooks(const health_hooks &hooks) { g_hooks = hooks; }
const health_hooks &health_hooks_get() { return g_hooks; }

health_settings health_settings_get() {
  kx_lock_guard lock(g_health.settings_lock);
  return g_health.settings;
}

void health_settings_set(const health_settings &s) {
  kx_lock_guard lock(g_health.settings_lock);
  g_health.settings = s;
}

int health_marker_count(int marker) {
  std::string text;
  if (runtime_state_get_marker(marker, &text) <= 0) return 0;
  const int n = atoi(text.c_str());
  return n > 0 ? n : 0;
}

void health_results_init(health_results *r) {
  *r = health_results{};
  r->internet_text = r->dns_text = r->clash_text = "skipped";
  r->dns_ok = 1;
  r->clash_ok = 1;
}

int health_check_internet() {
  const health_settings s = health_settings_get();
  int winner = -1;
  bool confirmed = false;
  if (health_ping_targets(nullptr, s, kConfirmCount, kConfirmTimeoutS, &winner, &confirmed)) {
    direct_internet_set_state(DIRECT_INTERNET_REACHABLE);
    const char *extra = confirmed ? ", confirmed" : "";
    if (g_health.direct_lost.exchange(0))
      logger_log(LOG_LEVEL_WARN, kModule, "Direct Internet connectivity restored (via %s%s)",
                 s.ping_targets[winner].c_str(), extra);
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "Internet is accessible (via %s%s)", s.ping_targets[winner].c_str(), extra);
    return 1;
  }
  if (generate204_direct_tcp_probe() == 1) {
    direct_internet_set_state(DIRECT_INTERNET_REACHABLE);
    if (g_health.direct_lost.exchange(0))
      logger_log(LOG_LEVEL_WARN, kModule, "Direct Internet connectivity restored via TCP after ICMP targets failed");
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "Direct Internet ICMP targets failed, but TCP connectivity is available");
    return 1;
  }
  direct_internet_set_state(DIRECT_INTERNET_UNREACHABLE);
  g_health.direct_lost.store(1);
  if (std::optional<std::string> proxy = health_bootstrap_proxy()) {
    std::string label;
    long code = 0;
    const int t = s.generate204_timeout_s;
    if (generate204_probe(proxy->c_str(), t < 2 ? t : 2, t, &label, nullptr, nullptr, &code)) {
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Direct Internet ICMP targets failed, but Internet is accessible via active bootstrap (%s, HTTP %ld)",
                 shown_label(label).c_str(), code);
      return 0;
    }
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Internet is NOT accessible (all targets failed)");
  return 0;
}

int health_check_dns(health_results *r, int levels, bool process_return) {
  const bool recovery_on = dns_recovery_enabled();
  const bool dns_check = settings_flag("health_dns_check", 0);
  const bool server_check = settings_flag("health_dns_server_check", 0);
  if (!recovery_on && (!settings_flag("health_enabled", 0) || (!dns_check && !server_check))) {
    r->dns_ok = 1;
    r->dns_text = "skipped (disabled)";
    return 0;
  }
  if (levels == 0) {
    if (runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY) == 1 ||
        runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) == 1 || dns_check)
      levels = DNS_PROBE_LEVEL_BOOTSTRAP | DNS_PROBE_LEVEL_MAIN | DNS_PROBE_LEVEL_DNSMASQ;
    else if (server_check)
      levels = DNS_PROBE_LEVEL_BOOTSTRAP | DNS_PROBE_LEVEL_MAIN;
    else {
      r->dns_ok = 1;
      r->dns_text = "skipped";
      logger_log(LOG_LEVEL_INFO, kModule, "DNS: skipped (disabled)");
      return 0;
    }
  }
  if (!engine_running()) {
    r->dns_ok = 0;
    r->dns_text = "skipped (runtime unavailable)";
    logger_log(LOG_LEVEL_INFO, kModule, "DNS runtime probe skipped: sing-box is not running");
    return 0;
  }
  dns_runtime_probe_result probe;
  const int rc = measured("DNS runtime probe", [&] { return health_dns_runtime_probe(levels, &probe); });
  const dns_probe_classification cls = health_dns_probe_classify(&probe);
  if (rc < 0) {
    r->dns_ok = 1;
    r->dns_text = "interrupted";
    r->overall_ok = 0;
    return -1;
  }
  if (rc == 0 && health_dns_recovery_should_defer(cls.level, "DNS failure classification")) {
    dns_report_resolution_failure("deferred DNS failure classification");
    health_dns_failure_deferred.store(1);
    r->dns_ok = 0;
    r->dns_text = "deferred (no connectivity)";
    r->overall_ok = 0;
    return 0;
  }
  if (runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) == 1)
    runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, false);
  if (!recovery_on) drop_recovery_state_when_disabled();
  if (rc == 1)
    dns_passed(r, probe, recovery_on, process_return);
  else
    health_dns_failure_dispatch(r, probe, recovery_on);
  return 0;
}

uint32_t health_dns_failure_dispatch(health_results *r, const dns_runtime_probe_result &probe, bool recovery_on) {
  if (!r || probe.interrupted || probe.failed_final == 0) return 0;
  // A level that answers directly is no cause of a recovery.
  const uint32_t causes = static_cast<uint32_t>(probe.failed_final & ~(probe.direct_ok & 3));
  return dns_failed(r, health_dns_probe_classify(&probe).level, causes, recovery_on) ? causes : 0;
}

void clash_api_incident_clear(bool report_recovery) {
  const bool open = marker_set(RUNTIME_MARKER_CLASH_API_INCIDENT);
  const int n = health_marker_count(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED);
  runtime_state_clear_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED);
  runtime_state_clear_marker(RUNTIME_MARKER_CLASH_API_INCIDENT);
  if (!report_recovery || !open) return;
  if (n < 1)
    logger_log(LOG_LEVEL_WARN, kModule, "Clash API recovered");
  else
    logger_log(LOG_LEVEL_WARN, kModule, "Clash API recovered after %d failed check(s)", n);
  report("runtime.clash_api", "sing-box", kStateRecovered, "recovered");
}

int health_check_clash_api(health_results *r, bool post_reload, bool recovery_allowed) {
  if (!settings_flag("health_enabled", 0)) return clash_skip(r, "health disabled", true);
  if (!settings_flag("health_clash_api_check", 1)) return clash_skip(r, "disabled", true);
  if (kx_uci_get_bool("kestrelix", "engine", "clash_api_enabled", 1) != 1)
    return clash_skip(r, "Clash API disabled", true);
  if (runtime_state_get_sections_runtime_enabled() <= 0) return clash_skip(r, "no enabled sections", true);
  if (!engine_running()) return clash_skip(r, "sing-box not running", false);
  const bool incident_open = marker_set(RUNTIME_MARKER_CLASH_API_INCIDENT);
  const int n = health_marker_count(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED);
  clash_api_auto_init();
  const int timeout_ms = health_settings_get().clash_api_timeout_ms;
  if (measured("Clash API probe", [&] { return clash_api_probe_version(timeout_ms); })) {
    clash_api_incident_clear(true);
    r->clash_ok = 1;
    r->clash_text = "ok";
    logger_log(LOG_LEVEL_DEBUG, kModule, "Clash API: ok");
    return 1;
  }
  r->clash_ok = 0;
  if (!incident_open) {
    if (runtime_state_set_marker(RUNTIME_MARKER_CLASH_API_INCIDENT, "unavailable") != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist Clash API incident marker");
    report("runtime.clash_api", "sing-box", kStateIncident, "unavailable");
  }
  const char *gave_up = "Clash API: unavailable - max recovery attempts reached, not restarting";
  if (post_reload) {
    if (n == kClashRestartLimit) {
      store_clash_count(kClashGaveUp);
      report("runtime.clash_api", "sing-box", kStateIncident, "recovery_exhausted");
    }
    if (n >= kClashRestartLimit) {
      r->clash_text = "fail (gave up)";
      logger_log(LOG_LEVEL_ERR, kModule, "Clash API: unavailable after final recovery restart");
    } else {
      r->clash_text = "fail (post-reload validation)";
      logger_log(LOG_LEVEL_ERR, kModule, "Clash API: unavailable (post-reload validation)");
    }
  } else if (!recovery_allowed) {
    r->clash_text = "fail (recovery deferred)";
    logger_log(LOG_LEVEL_WARN, kModule, "Clash API: unavailable; recovery deferred while another health gate is failing");
  } else if (n + 1 < kClashGaveUp) {
    store_clash_count(n + 1);
    r->clash_text = "fail (" + std::to_string(n + 1) + "/" + std::to_string(kClashRestartLimit) + ")";
    r->restart_singbox = 1;
    logger_log(LOG_LEVEL_ERR, kModule, "Clash API: unavailable \u2014 requesting full sing-box restart (%d/%d)", n + 1,
               kClashRestartLimit);
  } else {
    if (n + 1 == kClashGaveUp) {
      store_clash_count(kClashGaveUp);
      report("runtime.clash_api", "sing-box", kStateIncident, "recovery_exhausted");
    }
    r->clash_text = "fail (gave up)";
    logger_log(LOG_LEVEL_ERR, kModule, "%s", gave_up);
  }
  return 0;
}

namespace {

constexpr int kDoubleCheckDelayDefaultS = 15;
constexpr size_t kVersionCaptureMax = 128;

bool sleep_interruptible(int seconds) {
  for (int i = 0; i < seconds; ++i) {
    if (daemon_shutdown_requested.load()) return false;
    env_sleep_ms(1000);
  }
  return !daemon_shutdown_requested.load();
}

bool singbox_version_probe() {
  const int timeout = kx_uci_get_int_logged("engine", "singbox_version_timeout", 10, 3, 60, kModule);
  std::string out;
  if (bash_executor_run_timeout("sing-box version 2>/dev/null | head -1 | awk '{print $3}'", timeout, &out,
                                kVersionCaptureMax) != 0)
    return false;
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r' || out.back() == '\n'))
    out.pop_back();
  if (out.empty()) return false;
  logger_log(LOG_LEVEL_INFO, kModule, "sing-box version probe OK: %s", kx_redact_text(out).c_str());
  return true;
}

void double_check_recovered(const char *first_line) {
  if (runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED) > 0) {
    const int n = health_marker_count(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED);
    runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED);
    if (n < 1)
      logger_log(LOG_LEVEL_WARN, kModule, "sing-box double-check recovered");
    else
      logger_log(LOG_LEVEL_WARN, kModule, "sing-box double-check recovered after %d failed check(s)", n);
    report("runtime.engine", "sing-box", kStateRecovered, "recovered");
  }
  if (first_line) logger_log(LOG_LEVEL_WARN, kModule, "%s", first_line);
}

}  // namespace

int health_singbox_double_check(bool post_reload) {
  if (kx_uci_get_bool("kestrelix", "settings", "singbox_double_check", 0) != 1) return 0;
  const int delay = kx_uci_get_int("settings", "singbox_double_check_delay", kDoubleCheckDelayDefaultS, 5, 120);
  if (marker_set(RUNTIME_MARKER_SINGBOX_STOPPED) || marker_set(RUNTIME_MARKER_HEALTH_SUSPENDED) || !engine_running())
    return 0;
  if (singbox_version_probe()) {
    double_check_recovered(nullptr);
    return 0;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "sing-box double-check: initial probe fail, waiting %ds before retry", delay);
  if (!sleep_interruptible(delay)) return 0;
  if (singbox_version_probe()) {
    double_check_recovered("sing-box double-check: retry ok, recovered without reload");
    return 0;
  }
  if (post_reload) {
    logger_log(LOG_LEVEL_ERR, kModule, "sing-box double-check: retry fail during post-reload validation");
    return -2;
  }
  const int count = health_marker_count(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED) + 1;
  runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED, std::to_string(count).c_str());
  if (count > 2) {
    logger_log(LOG_LEVEL_ERR, kModule, "sing-box double-check: recovery exhausted (attempt %d), requesting RELOAD_ROLLBACK",
               count);
    report("runtime.engine", "sing-box", kStateIncident, "recovery_exhausted");
    runtime_state_set_marker(RUNTIME_MARKER_HEALTH_ROLLBACK_DONE, "");
    runtime_state_set_marker(RUNTIME_MARKER_HEALTH_SUSPENDED, "");
    if (g_hooks.request_reload) g_hooks.request_reload(HEALTH_RELOAD_ROLLBACK);
  } else {
    logger_log(LOG_LEVEL_ERR, kModule, "sing-box double-check: retry fail (attempt %d), requesting RELOAD_RECOVERY",
               count);
    if (g_hooks.request_dns_recovery) g_hooks.request_dns_recovery(HEALTH_CAUSE_ENGINE_DOWN);
  }
  return -1;
}

int health_post_reload_probe(health_results *r) {
  const int T = health_settings_get().generate204_timeout_s;
  const int t = T < 2 ? T : 2;
  // One probe path: the short attempt, then one with the full time-out.
  struct attempt {
    bool ok = false;
    std::string label;
    long code = 0;
    int attempts = 0;
    http_error_info_t error;
  };
  auto probe = [&](const char *proxy) {
    attempt a;
    a.attempts = 1;
    a.ok = generate204_probe(proxy, t, t, &a.label, nullptr, &a.error, &a.code);
    if (!a.ok) {
      a.attempts = 2;
      a.ok = generate204_probe(proxy, T, T, &a.label, nullptr, &a.error, &a.code);
    }
    return a;
  };
  const attempt direct_probe = probe(nullptr);
  const bool direct = direct_probe.ok;
  auto log_direct = [&](const char *message) {
    health_log_probe_failure(message, direct_probe.attempts, direct_probe.error, direct_probe.label.c_str());
  };
  if (direct) {
    logger_log(LOG_LEVEL_INFO, kModule, "Post-reload generate_204 probe succeeded: %s (HTTP %ld, attempts=%d)",
               shown_label(direct_probe.label).c_str(), direct_probe.code, direct_probe.attempts);
    if (!g_hooks.bootstrap_pending || g_hooks.bootstrap_pending() != 1) return 0;
    logger_log(LOG_LEVEL_INFO, kModule, "Post-reload bootstrap confirmation is pending; checking the merged bootstrap path");
  }
  const std::string mode = g_hooks.bootstrap_mode ? g_hooks.bootstrap_mode() : "";
  if (mode.empty()) {
    log_direct("Post-reload generate_204 probe failed; bootstrap is not configured, keeping current path");
    return 0;
  }
  const bool via = mode == "via_section";
  const std::optional<std::string> proxy = health_bootstrap_proxy();
  auto block = [](const char *reason) {
    if (health_hooks_get().bootstrap_block_rebuild) health_hooks_get().bootstrap_block_rebuild(reason);
  };
  if (!proxy) {
    r->internet_ok = 0;
    r->internet_text = "fail (bootstrap required)";
    log_direct(via ? "Post-reload generate_204 probe failed; via-section bootstrap is configured but unavailable"
                   : "Post-reload generate_204 probe failed; whitelist bootstrap is configured but unavailable");
    block(via ? "post-reload via-section bootstrap is required but unavailable"
              : "post-reload whitelist bootstrap is required but unavailable");
    logger_log(LOG_LEVEL_ERR, kModule,
               "Post-reload bootstrap path is required but unavailable; keeping current runtime without recovery reload");
    return 3;
  }
  const attempt via_bootstrap = probe(proxy->c_str());
  if (!via_bootstrap.ok) {
    if (direct) {
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Post-reload bootstrap generate_204 probe is still unavailable; keeping the merged bootstrap runtime "
                 "unconfirmed for a later lifecycle check");
      return 0;
    }
    r->internet_ok = 0;
    r->internet_text = "fail (bootstrap unavailable)";
    health_log_probe_failure("Post-reload generate_204 direct path failed and active bootstrap probe also failed",
                             via_bootstrap.attempts, via_bootstrap.error, via_bootstrap.label.c_str());
    if (g_hooks.bootstrap_mark_failed)
      g_hooks.bootstrap_mark_failed(via ? "post-reload via-section generate_204 probe"
                                        : "post-reload whitelist generate_204 probe");
    block(via ? "post-reload via-section bootstrap probe failed" : "post-reload whitelist bootstrap probe failed");
    logger_log(LOG_LEVEL_ERR, kModule,
               "Post-reload %s bootstrap probe failed; keeping current runtime and blocking rebuild retries",
               mode.c_str());
    return 3;
  }
  if (g_hooks.bootstrap_confirm) g_hooks.bootstrap_confirm("post-reload generate_204 probe");
  r->internet_ok = 1;
  r->internet_text = direct ? "ok" : "ok (bootstrap)";
  if (!direct) log_direct("Post-reload generate_204 direct path failed; active bootstrap is available");
  logger_log(LOG_LEVEL_INFO, kModule, "Post-reload bootstrap generate_204 probe succeeded: %s via %s (HTTP %ld, attempts=%d)",
             mode.c_str(), shown_label(via_bootstrap.label).c_str(), via_bootstrap.code, via_bootstrap.attempts);
  return direct ? 0 : 1;
}

void health_log_probe_failure(const char *message, int attempts, const http_error_info_t &error, const char *label) {
  if (error.set) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s after %d attempt(s): %s (curl %ld, http %ld, url %s)", message, attempts,
               error.message.c_str(), static_cast<long>(error.curl_code), error.http_code,
               shown_label(error.url).c_str());
    return;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "%s after %d attempt(s): %s", message, attempts,
             shown_label(label ? label : "").c_str());
}

// Staged pinging: one fast echo each, then the confirmation stage.
int health_ping_targets(const char *iface, const health_settings &s, int confirm_count, int confirm_timeout_s,
                        int *winner, bool *confirmed) {
  auto echo = [](const char *interface, const char *host, int count, int timeout_s, void *) {
    return icmp_ping(interface, host, count, timeout_s, nullptr, nullptr, nullptr, nullptr);
  };
  return health_ping_targets_with(iface, s, confirm_count, confirm_timeout_s, winner, confirmed, echo, nullptr);
}

int health_ping_targets_with(const char *iface, const health_settings &s, int confirm_count, int confirm_timeout_s,
                             int *winner, bool *confirmed, health_ping_fn ping, void *user) {
  *winner = -1;
  *confirmed = false;
  if (s.ping_count == 0 || !ping) return 0;
  const int64_t start = env_monotonic_ms();
  auto stage = [&](int count, int timeout_s) {
    for (int i = 0; i < s.ping_count; ++i)
      if (ping(iface, s.ping_targets[i].c_str(), count, timeout_s, user) == 1) return i;
    return -1;
  };
  if ((*winner = stage(1, 1)) >= 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Health ping fast stage succeeded via %s in %lld ms",
               s.ping_targets[*winner].c_str(), static_cast<long long>(env_monotonic_ms() - start));
    return 1;
  }
  *confirmed = true;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Health ping fast stage failed for %d target(s), starting confirmation",
             s.ping_count);
  if ((*winner = stage(confirm_count, confirm_timeout_s)) >= 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Health ping confirmation succeeded via %s in %lld ms",
               s.ping_targets[*winner].c_str(), static_cast<long long>(env_monotonic_ms() - start));
    return 1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Health ping confirmation failed for %d target(s) in %lld ms", s.ping_count,
             static_cast<long long>(env_monotonic_ms() - start));
  return 0;
}
