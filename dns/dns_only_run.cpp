// The DNS-only recovery run (see dns_only_run.h).
#include "dns/dns_only_run.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "config/config_loader.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/singbox_binary.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_bootstrap_recovery.h"
#include "dns/dns_bootstrap_retry.h"
#include "dns/dns_candidates.h"
#include "dns/dns_effective.h"
#include "dns/dns_endpoints.h"
#include "dns/dns_failsafe.h"
#include "dns/dns_main_cycle.h"
#include "dns/dns_only_engine.h"
#include "dns/dns_only_patch.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/dns_temporary_return.h"
#include "dns/dnsmasq_control.h"
#include "dns/engine_dns_backup.h"

namespace {

constexpr const char *kModule = "dns_recovery";
constexpr const char *kHealth = "health_monitor";

bool temporary_mode() { return dns_recovery_enabled() && dns_recovery_mode_is_temporary(); }


void clear_flags(bool recovery_failed_too) {
  system_dns_clear_broken();
  runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, false);
  if (recovery_failed_too) runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, false);
}

void clear_bootstrap_retry() { dns_recovery_bootstrap_retry_clear(); }

// The files of one run, removed whatever the outcome.
struct run_files {
  std::string stage;
  std::string snapshot;
  ~run_files() {
    if (!snapshot.empty()) unlink(snapshot.c_str());
    if (!stage.empty()) fs_remove_tree(stage.c_str());
  }
};

int classify(const dns_runtime_probe_result &result) { return dns_runtime_probe_classify(&result); }

// The selection of kind K undone (the live file untouched).
int undo_selection(int kind, const dns_return_snapshot &snapshot, int result) {
  if (kind == 1)
    dns_recovery_restore_original();
  else
    dns_recovery_main_cancel();
  return dns_return_snapshot_restore(snapshot, kind) ? result : -2;
}

// Nothing could be selected.
int not_selectable(int kind, bool from_selection) {
  if (from_selection)
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only recovery could not select a replacement (cause=0x%x)", kind);
  if (kind == 1 && dns_recovery_bootstrap_retry_valid() > 0) dns_recovery_bootstrap_retry_schedule();
  return 2;
}

int finish(uint32_t causes, int kind) {
  dns_recovery_requeue_remaining(causes & ~DNS_CAUSE_RETURN, kind);
  if (kind == 1) clear_bootstrap_retry();
  return 0;
}

int dnsmasq_chain(uint32_t) {
  bool restarted = true;
  if (dns_failsafe_running()) {
    logger_log(LOG_LEVEL_WARN, kModule, "DNS-only recovery: restarting dns-failsafe-proxy and dnsmasq");
    restarted = dns_restart_failsafe_proxy("dns_failsafe_restart") == 0;
  } else {
    logger_log(LOG_LEVEL_WARN, kModule, "DNS-only recovery: restarting dnsmasq");
  }
  restarted = dns_restart_dnsmasq() == 0 && restarted;
  dns_runtime_probe_result result;
  if (restarted && dns_runtime_probe(DNS_CAUSE_DNSMASQ, &result) == 1) {
    runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, false);
    logger_log(LOG_LEVEL_WARN, kModule, "DNS-only recovery: dnsmasq recovered");
    return 0;
  }
  runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, true);
  logger_log(LOG_LEVEL_ERR, kModule, "DNS-only recovery: client DNS chain failed after service restarts");
  return 2;
}

// The main tag: the kept original when a temporary fallback returns to it,
// else the candidate tag of the effective main DNS.
bool main_tag(const char *type, const char *server, std::string &tag) {
  dns_main_return_t record;
  if (temporary_mode() && runtime_state_get_main_return(&record) == 1 && record.active_type == record.original_type &&
      dns_servers_equal(record.original_type.c_str(), record.active_server.c_str(), record.original_server.c_str()) &&
      record.original_type == type && dns_servers_equal(type, server, record.original_server.c_str())) {
    tag = "dns-original-main";
    return true;
  }
  char candidate[128];
  if (!dns_candidate_main_tag(type, server, candidate)) return false;
  tag = candidate;
  return true;
}

bool bootstrap_tag(const char *type, const char *server, std::string &tag) {
  dns_bootstrap_return_t record;
  if (temporary_mode() && runtime_state_get_bootstrap_return(&record) == 1 &&
      record.active_type == record.original_type && record.active_server == record.original_server &&
      record.original_type == type && record.original_server == server) {
    tag = "dns-original-bootstrap";
    return true;
  }
  char candidate[128];
  if (!dns_candidate_bootstrap_tag(type, server, candidate)) return false;
  tag = candidate;
  return true;
}

// Step 8i: the engine rejected the replacement (already rolled back).
int rejected(int kind, const dns_return_snapshot &snapshot) {
  if (kind == 1) {
    dns_recovery_restore_original();
    if (!dns_return_snapshot_restore(snapshot, 1)) return -2;
    dns_recovery_bootstrap_retry_schedule();
    return 2;
  }
  dns_main_cycle cycle;
  if (dns_recovery_cycle_load(&cycle) != 1) return -1;
  char type[DNS_TYPE_SIZE], server[256];
  dns_effective_main_or_doh(type, server);
  if (dns_recovery_main_reset_on_manual_change(cycle, type, server)) return -1;
  cycle.pending = false;
  logger_log(LOG_LEVEL_WARN, kHealth, "dns-main recovery: runtime rejected %s (type=%s); advancing recovery",
             cycle.expected_server.empty() ? "<default>" : cycle.expected_server.c_str(),
             cycle.dns_type.empty() ? type : cycle.dns_type.c_str());
  const int outcome = dns_recovery_main_apply_outcome(dns_recovery_main_advance(&cycle, true, type, server));
  if (outcome == 1) return 1;  // the next candidate is stored for the next run
  if (outcome == 2) return 0;  // the original answers again
  const int result = outcome == 3 ? 2 : -1;
  return dns_return_snapshot_restore(snapshot, 2) ? result : -2;
}

// The patch for the pair the selection of kind K changed; false (logged) when its server cannot be named.
bool patch_request_build(int kind, dns_only_patch_request &request) {
  char main_type[DNS_TYPE_SIZE], main_server[256], bootstrap_server[128], bootstrap_type[DNS_TYPE_SIZE];
  if (!dns_recovery_effective_main(main_type, main_server, nullptr) ||
      !dns_effective_bootstrap_server(bootstrap_server, sizeof bootstrap_server, nullptr))
    return false;
  dns_effective_bootstrap_type(bootstrap_type);
  request.main_type = main_type;
  request.main_server = main_server;
  request.bootstrap_server = bootstrap_server;
  request.patch_main = kind == 2;
  request.patch_bootstrap = kind == 1;
  request.keep_originals = temporary_mode();
  if (kind == 1) {
    if (dns_type_is_plain(main_type)) {
      logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap recovery ignored for plain dns_type=%s", main_type);
      return false;
    }
    if (!bootstrap_tag(bootstrap_type, bootstrap_server, request.bootstrap_tag)) {
      logger_log(LOG_LEVEL_ERR, kModule, "DNS-only patch cannot identify bootstrap candidate %s", bootstrap_server);
      return false;
    }
  } else if (!main_tag(main_type, main_server, request.main_tag)) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only patch cannot identify dns-main candidate %s/%s", main_type,
               main_server);
    return false;
  }
  return true;
}

// The live configuration copied to a stage, its DNS file kept as the rollback snapshot and patched in the
// stage, then checked by the engine; false (logged) on any failure.
bool stage_patched_config(const dns_only_patch_request &request, run_files &files, std::string &staged) {
  std::string stage = env_path("/tmp/kestrelix/dns-recovery.XXXXXX");
  if (!mkdtemp(stage.data())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to stage live sing-box config for DNS recovery");
    return false;
  }
  files.stage = stage;
  if (fs_copy_tree(env_path(SINGBOX_CONFIG_DIR).c_str(), stage.c_str(), false, nullptr) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to stage live sing-box config for DNS recovery");
    return false;
  }
  std::string snapshot_path = env_path("/tmp/kestrelix/dns-recovery-original.XXXXXX");
  int fd = mkstemp(snapshot_path.data());
  if (fd < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate DNS-only rollback snapshot");
    return false;
  }
  close(fd);
  files.snapshot = snapshot_path;
  staged = stage + "/10-dns.json";
  if (file_copy(dns_live_dns_file().c_str(), snapshot_path.c_str()) != 0 ||
      dns_only_patch_build(snapshot_path.c_str(), staged.c_str(), request) != 0 ||
      dns_engine_check_config(stage.c_str(), "DNS-only recovery") != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only staged config validation failed");
    return false;
  }
  return true;
}

// The probe found the candidate not answering: rolled back, then either suppressed (the upstream works
// directly, only its outbound path failed) or rejected.
int candidate_failed_probe(int kind, const dns_return_snapshot &snapshot, const dns_runtime_probe_result &result,
                           const std::string &snapshot_path, const config_record *config, int readiness_port) {
  if (dns_only_rollback(snapshot_path.c_str(), config, readiness_port) != 0) return -2;
  if (classify(result) == 3) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only recovery suppressed: upstream works directly but its outbound path failed");
    if (kind == 1)
      dns_recovery_restore_original();
    else
      dns_recovery_main_cancel();
    if (!dns_return_snapshot_restore(snapshot, kind)) return -2;
    clear_flags(false);
    if (kind == 1) clear_bootstrap_retry();
    return 0;
  }
  return rejected(kind, snapshot);
}

// The patched configuration goes live and the restarted engine must prove it answers.
int start_and_prove(uint32_t causes, int kind, const dns_return_snapshot &snapshot, const std::string &snapshot_path,
                    const config_record *config, int readiness_port) {
  dns_recovery_forget_applied_runtime();
  dns_engine_stop();
  if (dns_only_start_engine(config, readiness_port) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only recovery candidate failed to start");
    if (dns_only_rollback(snapshot_path.c_str(), config, readiness_port) != 0) return -2;
    return rejected(kind, snapshot);
  }
  dns_runtime_probe_result result;
  const int probe = dns_runtime_probe(kind, &result);
  if (probe < 0) {
    return dns_only_rollback(snapshot_path.c_str(), config, readiness_port) == 0 ? undo_selection(kind, snapshot, -1) : -2;
  }
  if (probe == 0) return candidate_failed_probe(kind, snapshot, result, snapshot_path, config, readiness_port);
  if (dns_recovery_attribute_health_result(&result) != 1) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only recovery candidate passed but state acknowledgement failed");
    if (dns_only_rollback(snapshot_path.c_str(), config, readiness_port) != 0) return -2;
    return rejected(kind, snapshot);
  }
  clear_flags(true);
  runtime_state_clear_engine_backup();
  logger_log(LOG_LEVEL_WARN, kModule, "DNS-only recovery applied successfully (cause=0x%x)", kind);
  return finish(causes, kind);
}

// Steps 7 and 8: patch, restart, prove.
int patch_and_prove(uint32_t causes, int kind, const dns_return_snapshot &snapshot) {
  dns_only_patch_request request;
  if (!patch_request_build(kind, request)) return undo_selection(kind, snapshot, -1);
  run_files files;
  std::string staged;
  if (!stage_patched_config(request, files, staged)) return undo_selection(kind, snapshot, -1);
  config_record_ptr config = config_load_from_uci();
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only recovery cannot load local launch settings");
    return undo_selection(kind, snapshot, -1);
  }
  int port = 0;
  if (!dns_live_tproxy_port(&port)) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only recovery cannot identify the live tproxy readiness port");
    return undo_selection(kind, snapshot, -2);
  }
  // 0600 like every split file: a server text may carry a private profile id.
  if (file_copy_atomic(staged.c_str(), dns_live_dns_file().c_str(), 0600) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only recovery failed to materialize 10-dns.json");
    return undo_selection(kind, snapshot, -1);
  }
  return start_and_prove(causes, kind, snapshot, files.snapshot, config.get(), port);
}

int run_locked(uint32_t causes) {
  if (causes == DNS_CAUSE_RETURN) return dns_recovery_return_run();
  if (!(causes & (DNS_CAUSE_BOOTSTRAP | DNS_CAUSE_MAIN))) return dnsmasq_chain(causes);
  if (dns_engine_running() <= 0 || !dns_runtime_info_available() ||
      runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) > 0)
    return -2;
  const int kind = (causes & DNS_CAUSE_BOOTSTRAP) ? 1 : 2;
  dns_runtime_probe_result result;
  const int probe = dns_runtime_probe(kind, &result);
  if (probe < 0) return not_selectable(kind, false);
  if (probe == 0 && classify(result) == 3) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only recovery suppressed: upstream works directly but its outbound path failed");
    if (kind == 2)
      dns_recovery_main_cancel();
    else
      dns_recovery_restore_original();
    clear_flags(false);
    return finish(causes, kind);
  }
  if (probe == 1 && dns_recovery_attribute_health_result(&result) == 1) {
    clear_flags(true);
    if (kind == 1) runtime_state_clear_engine_backup();
    logger_log(LOG_LEVEL_WARN, kModule, "DNS-only recovery skipped: current runtime is healthy (cause=0x%x)", kind);
    return finish(causes, kind);
  }

  dns_return_snapshot snapshot;
  dns_return_snapshot_take(&snapshot);
  bool original_back = false;
  if (kind == 2) {
    bool selected = false;
    if (dns_recovery_main_retry_due() > 0) {
      dns_main_cycle cycle;
      char type[DNS_TYPE_SIZE], server[256];
      dns_effective_main_or_doh(type, server);
      if (!dns_recovery_enabled() || dns_recovery_cycle_load(&cycle) != 1 || !cycle.exhausted ||
          dns_recovery_main_reset_on_manual_change(cycle, type, server) || !dns_recovery_cycle_reopen(&cycle, type, server))
        return 2;
      logger_log(LOG_LEVEL_WARN, kHealth, "dns-main background retry: reopening compatible profile cycle for type=%s",
                 cycle.dns_type.c_str());
      const int outcome = dns_recovery_main_apply_outcome(dns_recovery_main_advance(&cycle, true, type, server));
      if (outcome == 2) return 0;
      if (outcome != 1) return 2;
      selected = true;
    }
    if (!dns_recovery_refresh_uci("preparing dns-main recovery") || !dns_recovery_enabled())
      return not_selectable(kind, true);
    if (!selected) {
      int transport = 0;
      if (dns_runtime_main_transport_kind(&transport) && transport == 2) system_dns_mark_broken();
      const int outcome = dns_recovery_main_apply_outcome(dns_recovery_main_on_result(false));
      if (outcome == 2) original_back = true;
      else if (outcome == 3) return 2;
      else if (outcome != 1) return not_selectable(kind, true);
    }
  } else {
    if (!dns_recovery_refresh_uci("preparing bootstrap recovery") || !dns_recovery_enabled())
      return not_selectable(kind, true);
    system_dns_mark_broken();
    const int rc = dns_recovery_check_servers(0);
    if (rc == 1) {
      logger_log(LOG_LEVEL_WARN, kHealth, "Bootstrap DNS recovery selected a replacement; reload required");
    } else if (rc == 2) {
      clear_bootstrap_retry();
      original_back = true;
    } else {
      if (rc < 0) logger_log(LOG_LEVEL_ERR, kHealth, "Bootstrap DNS recovery failed to persist replacement");
      dns_recovery_report_incident("bootstrap", 2, 0, "recovery_exhausted");
      if (rc == 0) dns_recovery_bootstrap_retry_schedule();
      return not_selectable(kind, true);
    }
  }
  if (original_back) {
    clear_flags(true);
    runtime_state_clear_engine_backup();
    logger_log(LOG_LEVEL_WARN, kModule,
               "DNS-only recovery completed after isolated original-profile recheck (cause=0x%x)", kind);
    return finish(causes, kind);
  }
  return patch_and_prove(causes, kind, snapshot);
}

}  // namespace

void dns_recovery_requeue_remaining(uint32_t causes, int kind) {
  if (kind != 2) return;
  const uint32_t remaining = causes & ~DNS_CAUSE_MAIN;
  if (!remaining) return;
  logger_log(LOG_LEVEL_INFO, kModule, "DNS-only recovery queued remaining causes=0x%x", remaining);
  dns_recovery_request(remaining);
}

bool dns_return_snapshot_take(dns_return_snapshot *out) {
  *out = dns_return_snapshot{};
  out->temporary = temporary_mode();
  if (!out->temporary) return false;
  out->has_main = runtime_state_get_main_return(&out->main) == 1;
  out->has_bootstrap = runtime_state_get_bootstrap_return(&out->bootstrap) == 1;
  return true;
}

int dns_return_snapshot_restore(const dns_return_snapshot &s, int kind) {
  if (!s.temporary) return 1;
  if (kind == 1) {
    int rc = s.has_bootstrap ? runtime_state_store_dns_returns(nullptr, &s.bootstrap)
                             : runtime_state_clear_bootstrap_return();
    if (rc == 0) return 1;
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to restore temporary bootstrap DNS runtime state after rollback");
    return 0;
  }
  if (kind == 2) {
    int rc = s.has_main ? runtime_state_store_dns_returns(&s.main, nullptr) : runtime_state_clear_main_return();
    if (rc == 0) return 1;
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to restore temporary dns-main runtime state after rollback");
    return 0;
  }
  return 1;
}

int dns_recovery_run_dns_only(uint32_t causes) {
  if (!dns_recovery_enabled()) {
    logger_log(LOG_LEVEL_INFO, kModule, "DNS-only recovery skipped: automatic DNS recovery is disabled");
    return 0;
  }
  if (causes == 0) return -1;
  dns_apply_lock_guard lock;
  return run_locked(causes);
}
