// Start-up of the daemon (see daemon_startup.h). The single-instance lock is
// taken before any step that changes state, so a second instance exits
// without touching DNS, other managers' services or the runtime state.
#include "daemon/daemon_startup.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "components/component_versions.h"
#include "components/fptn_manager.h"
#include "components/trusttunnel_cert_store.h"
#include "cli/dns_query_timeout.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "core/out_of_memory.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "core/version.h"
#include "daemon/autostart_reconcile.h"
#include "daemon/bus_context.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_lock.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_shutdown.h"
#include "core/daemon_state.h"
#include "daemon/daemon_timer_callbacks.h"
#include "daemon/daemon_timers.h"
#include "daemon/event_loop.h"
#include "daemon/list_metadata_restore.h"
#include "daemon/migrations.h"
#include "daemon/network_monitors.h"
#include "daemon/notification_broker.h"
#include "daemon/periodic_jobs.h"
#include "daemon/reload_queue.h"
#include "daemon/startup_probe.h"
#include "daemon/startup_record.h"
#include "daemon/startup_recovery.h"
#include "daemon/time_of_day_schedule.h"
#include "daemon/ubus_object.h"
#include "dns/dns_recovery.h"
#include "engine/config_check_cache_file.h"
#include "engine/runtime_probes_file.h"
#include "firewall/nft_manager.h"
#include "health/clash_api.h"
#include "health/health_worker.h"
#include "platform/loop.h"
#include "platform/process_wide.h"
#include "singbox/ruleset_convert.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr const char *kRuntimeDir = "/tmp/kestrelix";
constexpr size_t kMarkTextSize = 32;
constexpr int kConfigurationRecheckMs = 1000;

// The firewall start values.
struct start_facts {
  std::atomic<uint32_t> tproxy_mark{DAEMON_TPROXY_MARK_DEFAULT};
  std::atomic<int> proxy_router_traffic{0};
  std::atomic<int> fw4_accept_present{0};
};

start_facts &facts() { return process_wide<start_facts>(); }

void set_oom_score_adj() {
  int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  static const char kValue[] = "-500\n";
  ssize_t n = write(fd, kValue, sizeof kValue - 1);
  (void)n;
  close(fd);
}

void detect_memory() {
  struct sysinfo info {};
  uint64_t total = 0;
  if (sysinfo(&info) == 0)
    total = static_cast<uint64_t>(info.totalram) * (info.mem_unit ? info.mem_unit : 1) / 1024;
  daemon_total_memory_kib().store(total);
  daemon_low_memory_mode().store(daemon_low_memory_for(total));
  if (total == 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to detect total system memory");
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "System memory detected: %llu KiB; low-memory DNS benchmark mode: %s",
             static_cast<unsigned long long>(total), daemon_low_memory_mode().load() ? "enabled" : "disabled");
}

void read_firewall_start_values() {
  char text[kMarkTextSize] = "";
  if (kx_uci_get("kestrelix", "engine", "tproxy_mark", text, sizeof text) != 0) text[0] = '\0';
  facts().tproxy_mark.store(daemon_tproxy_mark_parse(text));
  facts().proxy_router_traffic.store(kx_uci_get_bool("kestrelix", "engine", "proxy_router_traffic", 0) == 1 ? 1 : 0);
  // An answer that cannot tell leaves the flag as it is instead of recording "absent".
  if (int present = nft_fw4_section_accept_present(); present >= 0)
    facts().fw4_accept_present.store(present > 0 ? 1 : 0);
  if (nft_reconcile_tailscale_compat() < 0)
    logger_log(LOG_LEVEL_WARN, kModule,
               "Initial Tailscale nft compatibility reconciliation failed; event monitor will retry it");
}

void arm_dns_background_retry() {
  bool long_wait = dns_recovery_enabled() && runtime_state_get_marker(RUNTIME_MARKER_NO_INTERNET) <= 0 &&
                   runtime_state_get_marker(RUNTIME_MARKER_STARTUP_DEFERRED) <= 0 &&
                   (dns_recovery_bootstrap_retry_valid() > 0 || dns_recovery_main_retry_due() > 0);
  daemon_timer_set(&daemon_timers().dns_background_retry,
                   long_wait ? PERIODIC_DNS_RETRY_LONG_MS : PERIODIC_DNS_RETRY_SHORT_MS);
}

// A debug build may wait here, with the stop signals still held and no
// handler installed, until a test has opened the FIFO named by
// $KX_TEST_STARTUP_HOLD_FIFO for writing and closed it again: the test can
// send a signal into exactly that window.
void test_hold_before_handlers() {
#ifndef NDEBUG
  const char *path = getenv("KX_TEST_STARTUP_HOLD_FIFO");
  if (!path || !*path) return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char scratch[64];
  while (read(fd, scratch, sizeof scratch) > 0) {
  }
  close(fd);
#endif
}

// A stop request (SIGTERM, SIGINT) seen at a step boundary of the start-up:
// the signals waiting in the pipe are acted on as the loop would, which runs
// the orderly stop. True when the start-up must end.
bool stopped_at_step_boundary() {
  if (!daemon_shutdown_requested.load()) return false;
  daemon_handle_pending_signals();
  return true;
}

// Whether the file as it stands loads and holds the settings section: a file
// deleted or emptied in the middle of a mend is no configuration either.
bool configuration_settled() {
  if (kx_uci_package_loads("kestrelix") != 0) return false;
  kx_uci_free_context();
  std::string type;
  const bool settled = kx_uci_get("kestrelix", "settings", nullptr, type) == 0 && type == "settings";
  kx_uci_free_context();
  return settled;
}

// A configuration file that does not load, is missing or holds no section
// holds the start-up here, before any step reads it or changes what another
// service does: read as defaults it would reconcile the owner's other
// services, write defaults and migrate, and apply settings the owner never
// chose. The file is read again every second until it loads and holds the
// settings section, then start-up goes on as usual. A stop request ends the
// wait with the lock let go and nothing else: nothing was started yet, and
// the orderly stop's teardown would restart the owner's DNS by a
// configuration that cannot be read. False then. Only a DNS takeover that a
// crashed run left pointing at an engine that is gone is undone first, from
// its backup: the owner's DNS works while the daemon waits, whatever the
// file holds.
bool wait_for_loadable_configuration() {
  std::string error;
  if (kx_uci_package_loads("kestrelix", &error, true) == 0) return true;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to load UCI package kestrelix: %s; waiting for a file that loads",
             error.c_str());
  startup_recover_stale_dns();
  do {
    if (daemon_shutdown_requested.load()) {
      logger_log(LOG_LEVEL_INFO, kModule, "Stop requested while waiting for a configuration file that loads");
      daemon_release_lock();
      return false;
    }
    daemon_sleep_ms(kConfigurationRecheckMs);
  } while (!configuration_settled());
  logger_log(LOG_LEVEL_INFO, kModule, "UCI package kestrelix loads now; continuing start-up");
  return true;
}

// What the repair steps share: the verbosity and the runtime probe's record.
struct repair_run {
  bool verbose = false;
  startup_probe_record probe;
};
using repair_step = void (*)(repair_run &run);
// Steps before the loop exists that only read or repair state, in order; the
// lock is held already.
constexpr repair_step kRepairSteps[] = {
    [](repair_run &) { startup_repair_interrupted_dns_return(); },
    [](repair_run &) { singbox_autostart_reconcile(); },
    [](repair_run &) { xray_autostart_reconcile(); },
    [](repair_run &) { fptn_autostart_reconcile(); },
    [](repair_run &) { startup_recover_stale_dns(); },
    [](repair_run &run) { podkop_conflict_cleanup(run.verbose); },
    [](repair_run &) { startup_clear_previous_run_state(); },
    [](repair_run &) { set_oom_score_adj(); },
    [](repair_run &) { startup_migrations_run(); },
    [](repair_run &) { trusttunnel_certs_gc(daemon_now()); },
    [](repair_run &) { detect_memory(); },
    [](repair_run &) { health_load_config(); },
    [](repair_run &) { lists_read_adblock_convert_timeout(); },
    [](repair_run &) { dns_query_timeout_load(); },
    [](repair_run &run) { run.probe = startup_probe_runtime(); },
    [](repair_run &run) { startup_probe_reconcile_and_log(run.probe); },
    [](repair_run &run) { startup_teardown_dirty_state(run.probe); },
};

// False when a stop request ended the steps early.
bool repair_previous_run(bool verbose) {
  repair_run run;
  run.verbose = verbose;
  for (repair_step step : kRepairSteps) {
    if (stopped_at_step_boundary()) return false;
    step(run);
  }
  return !stopped_at_step_boundary();
}

// The end of a start-up that a stop request cut short (the orderly stop has
// run and released the lock).
int finish_stopped_startup() {
  logger_log(LOG_LEVEL_INFO, kModule, "Kestrelix daemon finished");
  return 0;
}

void start_monitors_and_timers() {
  if (route_monitor_open() != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to start WAN route monitor: %s; retrying in %d seconds",
               strerror(errno), NETWORK_MONITOR_REOPEN_MS / 1000);
    daemon_timer_set(&daemon_timers().route_monitor_reopen, NETWORK_MONITOR_REOPEN_MS);
  }
  int nft_rc = nft_monitor_open();
  int nft_errno = errno;
  read_firewall_start_values();
  if (nft_rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to start nftables event monitor: %s; retrying in %d seconds",
               strerror(nft_errno), NETWORK_MONITOR_REOPEN_MS / 1000);
    daemon_timer_set(&daemon_timers().nft_monitor_reopen, NETWORK_MONITOR_REOPEN_MS);
  }
  daemon_timer_set(&daemon_timers().dns_verification_watch, 30000);
  daemon_timer_set(&daemon_timers().premium_refresh_scan, 1000);
  arm_dns_background_retry();
  component_versions_refresh();

  reload_request_on_loop(RELOAD_REASON_FULL, RELOAD_DELAY_START);
  daemon_timer_set(&daemon_timers().startup_auto_config_sync, PERIODIC_AUTO_CONFIG_SYNC_MS);
  daemon_timer_set(&daemon_timers().startup_auto_install, PERIODIC_AUTO_INSTALL_FIRST_MS);
  daemon_timer_set(&daemon_timers().version_check, PERIODIC_VERSION_CHECK_FIRST_MS);
  daemon_rearm_timers(false);

  const daemon_settings_t &s = daemon_settings();
  if (s.lists_interval_ms.load() > 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Lists update timer: %d ms @ %02d:%02d", s.lists_interval_ms.load(),
               s.lists_hour.load(), s.lists_minute.load());
  if (s.subs_interval_ms.load() > 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Subscriptions update timer: %d ms @ %02d:%02d", s.subs_interval_ms.load(),
               s.subs_hour.load(), s.subs_minute.load());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Version check timer: %d ms", PERIODIC_VERSION_CHECK_MS);
  daemon_timer_set(&daemon_timers().http_cache_prune, PERIODIC_HTTP_CACHE_PRUNE_MS);
  if (s.sections_auto_load.load()) logger_log(LOG_LEVEL_DEBUG, kModule, "Sections auto-load timer: 60 min");
  if (s.zapret2_auto_strategies.load())
    logger_log(LOG_LEVEL_INFO, kModule, "Zapret2 strategies timer: next midnight (%d ms)", ms_until_next_midnight());
}

// The steps once the loop reads the signal pipe; a stop request ends them
// at the next step boundary and the loop runs the orderly stop.
void start_services(bool verbose) {
  auto stop = [] { return daemon_shutdown_requested.load() != 0; };
  if (stop()) return;
  daemon_ubus_start();
  // The broker logs its own failures and stays off; start-up goes on.
  notification_broker_start(daemon_ubus_context());
  clash_api_auto_init();
  if (stop()) return;
  daemon_reload_settings();
  logger_log(LOG_LEVEL_DEBUG, kModule,
             "Health interval: %d ms, Lists update: %d ms @ %02d:%02d, Subscription update: %d ms @ %02d:%02d",
             daemon_settings().health_interval_ms.load(), daemon_settings().lists_interval_ms.load(),
             daemon_settings().lists_hour.load(), daemon_settings().lists_minute.load(),
             daemon_settings().subs_interval_ms.load(), daemon_settings().subs_hour.load(),
             daemon_settings().subs_minute.load());

  mkdir_p(kRuntimeDir, 0755);
  runtime_state_set_sections_runtime_enabled(0);
  if (kx_uci_get_bool("kestrelix", "settings", "disable_startup_check", 0) != 1 && !daemon_runtime_paused())
    system_dns_arm_protection("startup bootstrap DNS verification pending");
  runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, true);
  logger_log(LOG_LEVEL_DEBUG, kModule, "DNS startup probe deferred to reload worker");
  if (stop()) return;

  start_monitors_and_timers();

  logger_log(LOG_LEVEL_WARN, kModule, "Kestrelix daemon started");
  if (verbose) {
    printf("Kestrelix daemon running.\n");
    fflush(stdout);
  }
}

}  // namespace

uint32_t daemon_tproxy_mark_parse(const char *text) {
  // No sign or blank: strtoull would wrap a negative number into range.
  if (!text || !*text || *text == '-' || *text == '+' || *text == ' ' || *text == '\t')
    return DAEMON_TPROXY_MARK_DEFAULT;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 0xffffffffULL) return DAEMON_TPROXY_MARK_DEFAULT;
  return static_cast<uint32_t>(v);
}

int daemon_run(int verbose) {
  daemon_mode.store(1);
  // A refused fixed-size allocation from here on ends the daemon through its
  // orderly stop.
  out_of_memory_set_stop(daemon_request_stop);
  daemon_start_time().store(daemon_now());
  logger_log(LOG_LEVEL_WARN, kModule, "Starting Kestrelix daemon v%s", KX_VERSION);
  if (verbose) {
    printf("Starting Kestrelix daemon v%s...\n", KX_VERSION);
    fflush(stdout);
  }

  // The pid record and every runtime file live in the runtime directory: one
  // that is refused (wrong owner, writable by others, not a directory) stops
  // start-up here, named, instead of as a failed write further on.
  if (mkdir_p(kRuntimeDir, 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Runtime directory %s cannot be used, not starting", kRuntimeDir);
    if (verbose) fprintf(stderr, "Runtime directory %s cannot be used, see the log\n", kRuntimeDir);
    return 1;
  }
  if (daemon_acquire_lock() != 0) return 1;
  test_hold_before_handlers();
  // From here a stop request, also one held since the process began, is
  // honoured at the next step boundary.
  daemon_set_stop_handler(daemon_shutdown);
  if (daemon_signals_install() != 0) {
    daemon_release_lock();
    return 1;
  }
  if (!wait_for_loadable_configuration() || !repair_previous_run(verbose != 0)) return finish_stopped_startup();

  http_global_init();
  list_metadata_restore();
  // What the last run's applies had sing-box accept is not checked again,
  // and what the same binary answered about its abilities is not asked again.
  config_check_cache_file_attach(env_path(CONFIG_CHECK_CACHE_FILE));
  runtime_probes_file_attach(env_path(RUNTIME_PROBES_FILE));
  if (stopped_at_step_boundary()) return finish_stopped_startup();

  uloop_handle_sigchld = false;
  if (uloop_init() != 0) {
    // Without its loop the service cannot run at all.
    logger_log(LOG_LEVEL_ERR, kModule, "uloop_init() failed: %s", strerror(errno));
    http_global_cleanup();
    daemon_release_lock();
    return 1;
  }
  daemon_timers_init();
  if (daemon_event_loop_setup() != 0) {
    http_global_cleanup();
    uloop_done();
    daemon_release_lock();
    return 1;
  }
  // The loop now reads the signal pipe: a stop request from here on skips
  // the remaining steps and lets the loop run the orderly stop.
  start_services(verbose != 0);

  uloop_run();
  if (daemon_shutdown_requested.load())
    logger_log(LOG_LEVEL_INFO, kModule, "Event loop stopped after shutdown request");
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Event loop exited unexpectedly");
  uloop_done();
  logger_log(LOG_LEVEL_INFO, kModule, "Kestrelix daemon finished");
  return 0;
}
