// The DNS start-up probe (see dns_startup_probe.h). Module "daemon".
#include "daemon/dns_startup_probe.h"

#include <string>

#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/singbox_binary.h"
#include "core/uci_access.h"
#include "daemon/reload_queue.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_bootstrap_probe.h"
#include "dns/dns_bootstrap_recovery.h"
#include "dns/dns_effective.h"
#include "dns/dns_main_cycle.h"
#include "dns/engine_dns_backup.h"
#include "apply/singbox_process.h"
#include "health/dns_recovery_gate.h"
#include "health/dns_runtime_probe.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr int kProbeDisabled = 0;

int op_probe_cold(void *) { return dns_recovery_check_servers(1); }
int op_probe_warm(void *) { return dns_recovery_check_servers(0); }

// A candidate that could not be persisted leaves UCI as the owner wrote it:
// probe that, not the effective pair.
int op_resolver_probe(void *, int probe_result) {
  if (probe_result == -1) return daemon_dns_resolver_probe("DNS startup probe after candidate persist failure", false);
  return daemon_dns_resolver_probe("DNS startup probe", true);
}

int op_restore(void *, int probe_result, int ok) {
  if (ok) {
    runtime_state_clear_engine_backup();
    return 0;
  }
  if (probe_result == 1) return dns_recovery_restore_original();
  return 0;
}

const dns_startup_probe_ops kProductionOps = {op_probe_cold, op_probe_warm, op_resolver_probe, op_restore, nullptr};

std::string uci_engine(const char *option, const char *fallback) {
  std::string value;
  if (kx_uci_get("kestrelix", "engine", option, value) != 0 || value.empty()) value = fallback;
  return value;
}

void clear_broken() {
  system_dns_clear_broken();
  runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, false);
}

// The engine runs and its applied DNS is known: probe the live chain.
void probe_live_runtime() {
  int levels = 0;
  if (!dns_runtime_main_transport_kind(&levels)) {
    const std::string type = uci_engine("dns_type", "doh");
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "Confirmed live DNS config is unavailable; using current UCI type=%s for pre-apply compatibility",
               type.c_str());
    levels = dns_type_is_encrypted(type.c_str()) ? 1 : 2;
  }
  dns_runtime_probe_result result;
  const int rc = health_dns_runtime_probe(levels, &result);
  if (rc < 0) return;
  if (rc == 1) {
    if (!dns_recovery_enabled() || dns_recovery_attribute_health_result(&result) == 1) {
      clear_broken();
      if (!dns_recovery_enabled()) runtime_state_clear_main_cycle();
      runtime_state_clear_engine_backup();
      logger_log(LOG_LEVEL_DEBUG, kModule, "DNS startup probe succeeded, system resolver recovery marker cleared");
    } else {
      daemon_request_dns_recovery(RELOAD_CAUSE_MAIN_DNS);
      logger_log(LOG_LEVEL_WARN, kModule,
                 "DNS startup probe passed, but a pending dns-main state still requires DNS-only apply");
    }
    return;
  }
  const int cause = health_dns_probe_classify(&result).level;
  if (cause == 1 || cause == 2 || cause == 4) {
    if (health_dns_recovery_should_defer(cause, "DNS startup recovery")) return;
    if (!dns_recovery_enabled()) {
      logger_log(LOG_LEVEL_ERR, kModule, "DNS startup probe failed; automatic DNS recovery is disabled");
      return;
    }
    daemon_request_dns_recovery(static_cast<uint32_t>(cause));
    logger_log(LOG_LEVEL_ERR, kModule, "DNS startup probe failed; DNS-only recovery queued (cause=0x%x)", cause);
  } else if (cause == 3) {
    clear_broken();
    runtime_state_clear_engine_backup();
    logger_log(LOG_LEVEL_ERR, kModule,
               "DNS startup probe: upstream works directly but its runtime outbound path failed; DNS replacement "
               "suppressed and system resolver guard cleared");
  }
}

void probe_without_runtime(bool cold, bool needs_recovery) {
  dns_startup_probe_outcome outcome;
  dns_startup_probe_run(cold, kProductionOps, &outcome);
  if (outcome.probe_result == 1) logger_log(LOG_LEVEL_INFO, kModule, "DNS settings auto-updated at startup");
  if (outcome.probe_result == -2) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "DNS startup probe aborted after failed persist of candidate DNS replacement; recovery marker preserved");
    if (cold && !needs_recovery) system_dns_arm_protection("cold-start DNS replacement could not be persisted");
    return;
  }
  if (outcome.ok) {
    clear_broken();
    logger_log(LOG_LEVEL_DEBUG, kModule, "DNS startup probe succeeded, system resolver recovery marker cleared");
    return;
  }
  if (outcome.restore_result > 0)
    logger_log(LOG_LEVEL_ERR, kModule, "DNS startup probe failed, original engine DNS restored");
  else if (outcome.restore_result < 0)
    logger_log(LOG_LEVEL_ERR, kModule, "DNS startup probe failed and DNS transaction rollback was incomplete");
  if (!cold || needs_recovery) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS startup probe failed, recovery marker preserved");
    return;
  }
  system_dns_arm_protection("cold-start bootstrap DNS unavailable");
  logger_log(LOG_LEVEL_WARN, kModule,
             "DNS cold-start probe failed; resolver guard armed before startup network operations");
}

}  // namespace

const dns_startup_probe_ops &dns_startup_probe_production_ops() { return kProductionOps; }

void dns_startup_probe_run(bool cold, const dns_startup_probe_ops &ops, dns_startup_probe_outcome *out) {
  *out = dns_startup_probe_outcome{};
  const int result = cold ? ops.probe_cold(ops.user) : ops.probe_warm(ops.user);
  out->probe_result = result;
  if (result == -3 || result == -2) return;
  const bool ok = cold && (result == 1 || result == 2) ? true : ops.resolver_probe(ops.user, result) == 1;
  out->ok = ok;
  out->restore_result = ops.restore(ops.user, result, ok ? 1 : 0);
  out->done = true;
}

int daemon_dns_resolver_probe(const char *label, bool use_effective) {
  if (!label || !*label) label = "DNS resolver probe";
  char type[16] = "", server[256] = "";
  if (use_effective) {
    char main_type[16] = "", main_server[256] = "";
    if (!dns_recovery_effective_main(main_type, main_server, nullptr)) {
      logger_log(LOG_LEVEL_ERR, kModule, "%s failed: effective main DNS is unavailable", label);
      return 0;
    }
    if (!dns_effective_bootstrap(type, server, sizeof server)) {
      logger_log(LOG_LEVEL_ERR, kModule, "%s failed: effective startup DNS is unavailable", label);
      return 0;
    }
  } else {
    std::string main_type = uci_engine("dns_type", "doh");
    std::string main_server;
    kx_uci_get("kestrelix", "engine", "dns_server", main_server);
    std::string boot_type = main_type, boot_server = main_server;
    if (dns_type_is_encrypted(main_type.c_str())) {
      boot_type = uci_engine("bootstrap_dns_type", "udp");
      boot_server.clear();
      kx_uci_get("kestrelix", "engine", "bootstrap_dns_server", boot_server);
    }
    snprintf(type, sizeof type, "%s", boot_type.c_str());
    snprintf(server, sizeof server, "%s", boot_server.c_str());
  }
  if (!dns_type_is_valid(type) || !*server) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s failed: DNS type/server pair is invalid", label);
    return 0;
  }
  char answer[64] = "";
  return dns_probe_bootstrap_server(type, server, answer, sizeof answer) == 0 && answer[0] ? 1 : 0;
}

void reload_worker_dns_startup_probe(bool cold) {
  // The server checks may take a minute; a daemon on its way out has no use
  // for their verdict.
  if (daemon_shutdown_requested.load()) return;
  const bool needs_recovery = runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY) > 0;
  if ((!cold && !needs_recovery) || daemon_runtime_paused() == 1) return;
  std::string binary;
  if (!singbox_binary_path(binary)) {
    system_dns_clear_broken();
    logger_log(LOG_LEVEL_INFO, kModule, "DNS startup probe skipped until mandatory sing-box auto-install completes");
    return;
  }
  if (kx_uci_get_bool("kestrelix", "settings", "disable_startup_check", kProbeDisabled) == 1) {
    clear_broken();
    logger_log(LOG_LEVEL_INFO, kModule, "DNS startup probe skipped (startup check disabled)");
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "DNS startup probe (reload worker)...");
  if (singbox_is_running() == 1 && dns_runtime_info_available()) {
    probe_live_runtime();
    return;
  }
  probe_without_runtime(cold, needs_recovery);
}
