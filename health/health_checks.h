// The individual checks of a health run, each filling its part of the run's
// results: direct internet (staged pings, then a direct TCP probe), the DNS
// runtime check with its recovery decision, the Clash API liveness check
// with its restart counter, and the post-reload generate_204 probe that also
// confirms a pending bootstrap runtime. The hooks reach the layers above
// (engine process, reload requests, incidents, bootstrap runtime).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/http_client.h"
#include "dns/dns_probe_result.h"

constexpr int HEALTH_STATUS_SKIPPED = -2;
constexpr int HEALTH_STATUS_FAILED = -1;
constexpr int HEALTH_STATUS_OK = 0;
constexpr int HEALTH_STATUS_RECOVERED = 1;
constexpr int HEALTH_STATUS_RECOVERING = 2;

// Recovery cause bits of a health run.
constexpr uint32_t HEALTH_CAUSE_ENGINE_DOWN = 0x8;
constexpr uint32_t HEALTH_CAUSE_MONITORED_INTERFACE = 0x10;
constexpr uint32_t HEALTH_CAUSE_EMPTY_CONFIG = 0x20;
constexpr uint32_t HEALTH_CAUSE_DEFERRED_STARTUP = 0x40;
constexpr uint32_t HEALTH_CAUSE_ENGINE_RESTARTED = 0x100;
constexpr uint32_t HEALTH_CAUSE_DNS_UNSPECIFIED = 0x200;
// Plain reload reasons.
constexpr uint32_t HEALTH_RELOAD_FULL_APPLY = 0x4;
constexpr uint32_t HEALTH_RELOAD_ENGINE = 0x10;
constexpr uint32_t HEALTH_RELOAD_LISTS_UPDATE = 0x40;
constexpr uint32_t HEALTH_RELOAD_ROLLBACK = 0x400;

// "skipped", "failed", "ok", "recovered", "recovering (async)", else "unknown".
const char *health_check_status_name(int status);

struct health_results {
  int internet_ok = 0;
  std::string internet_text;
  int dns_ok = 0;
  int dns_recovery_required = 0;
  uint32_t dns_recovery_causes = 0;
  std::string dns_text;
  int clash_ok = 0;
  std::string clash_text;
  // A component reads "skipped" until a check of this cycle says otherwise:
  // a cycle that ends early (engine stopped, configuration invalid, no
  // internet) never reports a component it did not look at as "ok".
  int warp_status = HEALTH_STATUS_SKIPPED;
  std::string warp_text;
  int opera_status = HEALTH_STATUS_SKIPPED;
  std::string opera_text;
  int zapret_status = HEALTH_STATUS_SKIPPED;
  std::string zapret_text;
  int startup_requested = 0;
  int restart_singbox = 0;
  int overall_ok = 0;
};

constexpr int HEALTH_MISSING_LISTS_UNKNOWN = -2;

// What the checks need from the layers above; installed by the daemon.
struct health_hooks {
  int (*engine_running)() = nullptr;       // 1 when sing-box runs
  int (*engine_stop)() = nullptr;          // stops it with the kill time-out
  void (*request_reload)(uint32_t bits) = nullptr;
  void (*request_dns_recovery)(uint32_t causes) = nullptr;
  void (*report_incident)(const char *topic, const char *subject, const char *label, int severity, int state,
                          const char *reason) = nullptr;
  void (*worker_finish)(uint32_t generation) = nullptr;
  // DNS recovery of a marker outside the cycle (Part of the worker's entry).
  int (*resolver_probe)(const char *label, bool use_effective) = nullptr;
  // The bootstrap runtime: 1 when one is active and not yet confirmed;
  // "via_section", "whitelist" or "" for the configured mode (its proxy is
  // health_bootstrap_proxy of dns_recovery_gate.h).
  int (*bootstrap_pending)() = nullptr;
  const char *(*bootstrap_mode)() = nullptr;
  void (*bootstrap_confirm)(const char *label) = nullptr;
  void (*bootstrap_mark_failed)(const char *reason) = nullptr;
  void (*bootstrap_block_rebuild)(const char *reason) = nullptr;
  // The lists the sections miss now (status document and registry): 1 a
  // new incident (its hash stored), 0 the incident already handled, -1
  // none missing (the lists-update state reset),
  // HEALTH_MISSING_LISTS_UNKNOWN when the status document cannot be read
  // or the memory refused the hash (nothing changed).
  int (*missing_lists_note)() = nullptr;
};
void health_install_hooks(const health_hooks &hooks);
const health_hooks &health_hooks_get();

// The settings the checks read (loaded by health_load_config).
struct health_settings {
  int clash_api_timeout_ms = 5000;
  int generate204_timeout_s = 3;
  std::string ping_targets[8];
  int ping_count = 0;
  // Hosts fetched through the Opera proxy to tell that it works.
  std::string opera_hosts[8];
  int opera_count = 0;
  // settings.health_opera: whether the cycle watches the Opera proxy.
  bool opera_monitored = true;
};
health_settings health_settings_get();
void health_settings_set(const health_settings &s);

// "skipped" texts, dns_ok and clash_ok 1, the rest zero.
void health_results_init(health_results *r);
// 1 when direct internet works (ICMP or TCP), else 0.
int health_check_internet();
// Set by a DNS check that deferred a DNS-failure classification; the health
// poll takes and clears it.
extern std::atomic<int> health_dns_failure_deferred;
// levels 0 = from the settings; 0, or -1 when the probe was interrupted.
int health_check_dns(health_results *r, int levels, bool process_return);
// A failed runtime probe: classifies it, fills the DNS result and, with
// recovery on, marks the recovery it needs. Gives the recovery causes (the
// DNS_PROBE_LEVEL_* bits the reload repairs); 0 when none is dispatched (an
// interrupted or empty result, an outbound-only failure, recovery off).
uint32_t health_dns_failure_dispatch(health_results *r, const dns_runtime_probe_result &probe, bool recovery_on);
// 1 ok or skipped, 0 failed.
int health_check_clash_api(health_results *r, bool post_reload, bool recovery_allowed);
// Deletes the Clash API markers; with `report`, an open incident is closed
// with a "recovered" report.
void clash_api_incident_clear(bool report);
// settings.singbox_double_check: 0 fine or skipped, -1 recovery requested,
// -2 failed during a post-reload check.
int health_singbox_double_check(bool post_reload);
// 0 go on, 1 internet only through the bootstrap runtime, 3 stop the cycle.
int health_post_reload_probe(health_results *r);
// One WARN line for a failed generate_204 probe: with the failure details
// "%s after %d attempt(s): %s (curl %ld, http %ld, url %s)" (the URL
// redacted), else the probe's label.
void health_log_probe_failure(const char *message, int attempts, const http_error_info_t &error, const char *label);
// The count a counting marker holds (0 when absent or negative).
int health_marker_count(int marker);

// Staged pinging of the settings' targets, through `iface` when given: one
// fast echo each, then `confirm_count` echoes each with the reply time-out.
// 1 with the winner's index (and whether the confirmation stage was needed)
// when a target answered, else 0.
int health_ping_targets(const char *iface, const health_settings &s, int confirm_count, int confirm_timeout_s,
                        int *winner, bool *confirmed);
// The echo probe the staging uses (icmp_ping's answer: 1 a reply came).
using health_ping_fn = int (*)(const char *iface, const char *host, int count, int timeout_s, void *user);
// The same staging over another probe.
int health_ping_targets_with(const char *iface, const health_settings &s, int confirm_count, int confirm_timeout_s,
                             int *winner, bool *confirmed, health_ping_fn ping, void *user);
