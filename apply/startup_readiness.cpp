// The start-up readiness gate (see startup_readiness.h).
#include "apply/startup_readiness.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "apply/bootstrap_policy.h"
#include "apply/bootstrap_runtime.h"
#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "dns/dns_bootstrap_probe.h"
#include "dns/dns_client.h"
#include "dns/dns_effective.h"
#include "dns/dns_main_cycle.h"
#include "dns/dns_only_run.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/dnsmasq_control.h"

namespace {

constexpr const char *kModule = "config_reload";
constexpr const char *kHealthModule = "health_monitor";
constexpr int kAttemptsBeforeBackground = 10;
constexpr int kProbeTimeoutMs = 3000;
constexpr int kChainRetryWaitSeconds = 10;

std::string probe_host() {
  std::vector<std::string> hosts;
  dns_probe_host_pool_load(hosts);
  return hosts.empty() ? std::string("openwrt.org") : hosts.front();
}

// The target asked the way the engine will ask it, over its own transport
// (udp or tcp) through a temporary engine listener, with the whole test host
// pool; a type or server the engine could not use reads as not answering.
int probe_bootstrap_server(const char *type, const char *server) {
  char answer[16] = {};
  return dns_probe_bootstrap_server(type, server, answer, sizeof answer) == 0 && answer[0] != '\0' ? 1 : 0;
}

int probe_local_chain() {
  char answer[64] = {};
  return dns_udp_query(probe_host().c_str(), "127.0.0.1", 53, 1, answer, sizeof(answer), kProbeTimeoutMs) == 0 &&
                 answer[0] != '\0'
             ? 1
             : 0;
}

const startup_dns_probes kRealProbes = {probe_bootstrap_server, probe_local_chain};
const startup_dns_probes *installed_probes = &kRealProbes;

const char *text_or_empty(const config_text &t) { return t ? t->c_str() : ""; }

bool check_enabled() {
  std::string value = "0";
  kx_uci_get("kestrelix", "settings", "disable_startup_check", value);
  return value.substr(0, 7) != "1";
}

void debug_check_disabled() {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Startup internet+DNS check disabled (UCI disable_startup_check=1)");
}

constexpr int kDnsMainGoOn = 0;

// A failing plain main DNS while a dns-main recovery cycle is under way: the
// probe judged the candidate the cycle put in (or the original it gave up
// on). Advance the cycle, or defer while the engine keeps serving.
// kDnsMainGoOn when the gate continues as for any failed probe, else the
// outcome that ends it.
int dns_main_branch(const config_record *config, helper_plan *plan, bool enabled) {
  if (!dns_recovery_enabled() || !dns_type_is_plain(text_or_empty(config->dns.dns_type)) ||
      (config->dns_main_outbound && !config->dns_main_outbound->empty()))
    return kDnsMainGoOn;
  dns_main_cycle cycle;
  if (dns_recovery_cycle_load(&cycle) != 1) return kDnsMainGoOn;
  char type[16] = "", server[256] = "";
  dns_effective_main_or_doh(type, server);
  if (dns_recovery_main_reset_on_manual_change(cycle, type, server)) return kDnsMainGoOn;
  const int state = dns_recovery_cycle_state_for(cycle, type, server);
  if (state == 0) return kDnsMainGoOn;
  system_dns_mark_broken();
  int outcome;
  if (state == 2) {
    logger_log(LOG_LEVEL_WARN, kHealthModule,
               "dns-main recovery: fresh pre-cutover probe still fails after profile exhaustion; keeping current "
               "runtime");
    outcome = dns_recovery_main_apply_outcome(2);
  } else {
    logger_log(LOG_LEVEL_WARN, kHealthModule, "dns-main recovery: pre-cutover probe rejected %s (type=%s); advancing recovery",
               *server ? server : "<default>", type);
    outcome = dns_recovery_main_apply_outcome(dns_recovery_main_advance(&cycle, true, type, server));
    if (outcome == 2) outcome = kDnsMainGoOn;
  }
  if (outcome == kDnsMainGoOn) return kDnsMainGoOn;
  if (dns_engine_running() == 1) {
    runtime_state_clear_marker(RUNTIME_MARKER_STARTUP_DEFERRED);
    runtime_state_clear_marker(RUNTIME_MARKER_NO_INTERNET);
    if (outcome == 1) {
      logger_log(LOG_LEVEL_ERR, kModule,
                 "dns-main pre-cutover rejected the pending state; keeping current runtime and queueing the next "
                 "recovery candidate");
      dns_recovery_request(DNS_CAUSE_MAIN);
    } else if (outcome == 3) {
      logger_log(LOG_LEVEL_ERR, kModule,
                 "dns-main pre-cutover remains unavailable; keeping current runtime for a background retry");
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "dns-main pre-cutover recovery state update failed; keeping current runtime");
    }
    return outcome;
  }
  const char *reason = outcome == 1   ? "dns-main recovery candidate rejected"
                       : outcome == 3 ? "dns-main recovery profiles exhausted"
                                      : "dns-main recovery state update failed";
  if (enabled) {
    config_startup_readiness_defer(plan, reason);
  } else {
    if (plan) plan->startup_deferred = true;
    config_mark_startup_deferred(reason);
  }
  return outcome;
}

}  // namespace

void config_startup_install_dns_probes(const startup_dns_probes *probes) {
  installed_probes = probes ? probes : &kRealProbes;
}

void config_mark_startup_deferred(const char *reason) {
  const bool was_set = runtime_state_get_marker(RUNTIME_MARKER_STARTUP_DEFERRED) == 1;
  if (runtime_state_set_marker(RUNTIME_MARKER_STARTUP_DEFERRED, reason ? reason : "") != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist startup deferred marker");
  if (was_set) return;
  if (reason && *reason)
    logger_log(LOG_LEVEL_WARN, kModule, "Startup deferred: %s; background retries will continue", reason);
  else
    logger_log(LOG_LEVEL_WARN, kModule, "Startup deferred: background retries will continue");
}

startup_verdict config_startup_readiness_verdict(const startup_connectivity &c) {
  if (!c.dns_effective) return startup_verdict::defer_bootstrap_dns;
  if (c.dns_chain_failed) return startup_verdict::defer_dns_chain;
  if (!c.direct && !c.bootstrap_verified) return startup_verdict::ready_without_transport;
  return startup_verdict::ready;
}

void config_startup_readiness_defer(helper_plan *plan, const char *reason) {
  std::string text;
  int attempts = 1;
  if (runtime_state_get_marker(RUNTIME_MARKER_NO_INTERNET, &text, 32) == 1 && !text.empty()) {
    char *end = nullptr;
    const long n = strtol(text.c_str(), &end, 10);
    if (*end == '\0' && n >= 0 && n < 1000000) attempts = static_cast<int>(n) + 1;
  }
  if (attempts >= kAttemptsBeforeBackground)
    logger_log(LOG_LEVEL_ERR, kModule, "Startup: %s still not ready after %d attempts, switching to background retries",
               reason, attempts);
  else
    logger_log(LOG_LEVEL_WARN, kModule, "Startup: %s not ready (attempt %d/%d), deferring 30s", reason, attempts,
               kAttemptsBeforeBackground);
  runtime_state_set_marker(RUNTIME_MARKER_NO_INTERNET, std::to_string(attempts).c_str());
  if (plan) plan->startup_deferred = true;
  config_mark_startup_deferred(reason);
}

void config_startup_deferred_rearm(const helper_plan *plan) {
  if (plan && plan->startup_deferred) config_mark_startup_deferred(nullptr);
}

namespace {

// What the gate learns on its way, for its summary line and its decision.
struct readiness_facts {
  bool enabled = false;
  bool cold = false;
  bool bootstrap_configured = false;
  bool direct_dns = false;          // the bootstrap DNS target answered directly
  bool direct = false;              // the transport preflight chose a direct path
  bool bootstrap_verified = false;  // the bootstrap transport carries the traffic
  bool effective = false;           // the DNS chain was worth probing
};

// Whether the gate goes on to its next step or ends with 0 or -1.
enum class gate_step { go_on, ready, not_ready };

enum class dns_chain_result { fail, ok, deferred, interrupted };

// The pre-flight probe of the DNS server the engine bootstraps from, and
// what a failure of it arms.
gate_step probe_bootstrap_dns(const config_record *config, helper_plan *plan, readiness_facts &f,
                              bool *post_validation) {
  const char *dns_type = text_or_empty(config->dns.dns_type);
  const bool encrypted = dns_type_is_encrypted(dns_type);
  const bool via_outbound = (config->dns_main_outbound && !config->dns_main_outbound->empty()) ||
                            (encrypted && config->dns_bootstrap_outbound && !config->dns_bootstrap_outbound->empty());
  const char *target_type = encrypted ? text_or_empty(config->dns.bootstrap_dns_type) : dns_type;
  const char *target_server = encrypted ? text_or_empty(config->dns.bootstrap_dns_server) : text_or_empty(config->dns.dns_server);
  *post_validation = *target_type && *target_server;

  const bool probed_ok = !*target_server || installed_probes->bootstrap_server(target_type, target_server) == 1;
  if (probed_ok) {
    if (system_dns_is_broken()) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap DNS healthy now - clearing previous broken-state");
      system_dns_clear_broken();
      runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, false);
    }
    f.direct_dns = true;
    *post_validation = f.enabled;
    if (!f.enabled) {
      debug_check_disabled();
      return gate_step::ready;
    }
  } else if (dns_main_branch(config, plan, f.enabled) != kDnsMainGoOn) {
    return gate_step::not_ready;
  } else if (via_outbound || f.bootstrap_configured) {
    logger_log(LOG_LEVEL_ERR, kModule, "Pre-flight direct DNS probe failed; configured bootstrap runtime will be tried");
    system_dns_arm_protection("direct DNS unavailable; configured bootstrap transport required");
    if (!f.enabled) {
      debug_check_disabled();
      return gate_step::ready;
    }
  } else if (f.enabled) {
    logger_log(LOG_LEVEL_ERR, kModule, "Pre-flight DNS probe to bootstrap failed - marking DNS broken (curl-paths will skip)");
    system_dns_mark_broken();
  } else {
    logger_log(LOG_LEVEL_INFO, kModule,
               "Pre-flight DNS probe failed (startup check disabled) - arming protection only, no recovery cycle");
    system_dns_arm_protection("startup check disabled");
    if (f.cold && plan) plan->startup_deferred = true;
    *post_validation = false;
    debug_check_disabled();
    return gate_step::ready;
  }
  return gate_step::go_on;
}

// Connectivity as the transport preflight left it.
void read_transport_connectivity(readiness_facts &f) {
  const int state = http_transport_get_state();
  f.direct = state == HTTP_TRANSPORT_DIRECT_PRIMARY || state == HTTP_TRANSPORT_DIRECT_FALLBACK;
  if ((state == HTTP_TRANSPORT_BOOTSTRAP_PRIMARY || state == HTTP_TRANSPORT_BOOTSTRAP_FALLBACK) &&
      bootstrap_runtime_active()) {
    f.bootstrap_verified = true;
    if (!f.direct_dns)
      logger_log(LOG_LEVEL_DEBUG, kModule,
                 "Bootstrap transport verified while direct DNS is unavailable; final runtime DNS validation deferred "
                 "until cutover");
  } else if (!f.direct) {
    logger_log(LOG_LEVEL_ERR, kModule, "Startup connectivity unavailable after transport preflight (selected=%s)",
               http_transport_state_label(state));
  }
}

// A failed chain probe gets one more try after dnsmasq restarts and settles.
dns_chain_result retry_chain_after_dnsmasq_restart() {
  logger_log(LOG_LEVEL_ERR, kModule, "Startup DNS chain probe failed - restarting dnsmasq before deferring startup");
  if (dns_restart_dnsmasq() != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Startup DNS chain probe: dnsmasq restart failed");
    return dns_chain_result::fail;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Startup DNS chain probe: waiting 10 seconds before the second attempt");
  for (int i = 0; i < kChainRetryWaitSeconds; ++i) {
    if (daemon_shutdown_requested.load()) {
      logger_log(LOG_LEVEL_WARN, kModule, "Startup DNS chain probe interrupted during shutdown");
      return dns_chain_result::interrupted;
    }
    env_sleep_ms(1000);
  }
  if (installed_probes->local_chain() == 1) {
    logger_log(LOG_LEVEL_WARN, kModule, "Startup DNS chain probe recovered after dnsmasq restart");
    return dns_chain_result::ok;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Startup DNS chain probe still failing after dnsmasq restart");
  return dns_chain_result::fail;
}

// The DNS chain through the local dnsmasq.
dns_chain_result probe_dns_chain(readiness_facts &f, bool *post_validation) {
  if (!f.bootstrap_verified && !f.direct_dns) {
    logger_log(LOG_LEVEL_WARN, kModule, "Skipping startup direct/DNS-chain probes until bootstrap DNS is healthy");
    return dns_chain_result::fail;
  }
  f.effective = true;
  if (installed_probes->local_chain() == 1) return dns_chain_result::ok;
  if (f.cold && f.bootstrap_verified) {
    system_dns_arm_protection("cold-start DNS chain unavailable; retained bootstrap transport required");
    logger_log(LOG_LEVEL_DEBUG, kModule, "Cold-start DNS chain will be validated after main runtime cutover");
    *post_validation = true;
    return dns_chain_result::deferred;
  }
  return retry_chain_after_dnsmasq_restart();
}

// The summary line, then: defer without working DNS, go on degraded
// without any transport.
int conclude_readiness(helper_plan *plan, const readiness_facts &f, dns_chain_result chain) {
  const char *bootstrap_word =
      f.bootstrap_verified ? "ok" : (f.bootstrap_configured && !f.direct ? "fail" : "n/a");
  const char *chain_word = chain == dns_chain_result::ok ? "ok" : chain == dns_chain_result::deferred ? "deferred" : "fail";
  logger_log(LOG_LEVEL_INFO, kModule,
             "Startup readiness: bootstrap_dns_direct=%s, bootstrap_dns_effective=%s, direct=%s, bootstrap=%s, "
             "dns_chain=%s",
             f.direct_dns ? "ok" : "fail", f.effective ? "ok" : "fail", f.direct ? "ok" : "fail", bootstrap_word,
             chain_word);
  const startup_connectivity seen{f.effective, chain == dns_chain_result::fail, f.direct, f.bootstrap_verified};
  switch (config_startup_readiness_verdict(seen)) {
    case startup_verdict::defer_bootstrap_dns:
      config_startup_readiness_defer(plan, "bootstrap DNS");
      return -1;
    case startup_verdict::defer_dns_chain:
      config_startup_readiness_defer(plan, "DNS chain");
      return -1;
    case startup_verdict::ready_without_transport:
      http_transport_set_state(HTTP_TRANSPORT_UNAVAILABLE);
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Startup control URLs are unavailable; continuing degraded apply with transport=unavailable and "
                 "cache-only network consumers");
      return 0;
    case startup_verdict::ready:
      break;
  }
  return 0;
}

}  // namespace

int config_startup_readiness_gate(const config_record *config, helper_plan *plan, bool *post_validation) {
  readiness_facts f;
  f.enabled = check_enabled();
  f.cold = plan && plan->singbox_wanted_not_running;
  f.bootstrap_configured = bootstrap_whitelist_configured() == 1;
  switch (probe_bootstrap_dns(config, plan, f, post_validation)) {
    case gate_step::ready:
      return 0;
    case gate_step::not_ready:
      return -1;
    case gate_step::go_on:
      break;
  }
  read_transport_connectivity(f);
  const dns_chain_result chain = probe_dns_chain(f, post_validation);
  if (chain == dns_chain_result::interrupted) return -1;
  return conclude_readiness(plan, f, chain);
}
