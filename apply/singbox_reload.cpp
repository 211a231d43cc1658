// Hot reload or restart of the running sing-box (see singbox_reload.h).
#include "apply/singbox_reload.h"

#include <csignal>
#include <string>

#include "apply/config_apply_lock.h"
#include "apply/post_apply.h"
#include "apply/singbox_process.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_runtime_record.h"

namespace {
constexpr const char *kModule = "config_reload";
}

int singbox_send_sighup() {
  const int pid = singbox_get_pid();
  if (pid <= 0) return 0;
  const std::string dir = env_path(SINGBOX_CONFIG_DIR);
  return process_signal_verified(pid, SINGBOX_PROCESS_NAME, dir.c_str(), "run", SIGHUP) == PROCESS_SIGNAL_SENT ? pid
                                                                                                                : 0;
}

int singbox_reload_runtime(const config_record &config, bool restart) {
  const int port = static_cast<int>(config.tproxy_port);
  if (restart) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "sing-box reload: DNS or restart-only runtime state changed, full restart sing-box");
    singbox_stop(singbox_kill_timeout_ms());
    const int pid = launch_singbox(&config);
    if (pid <= 0 || wait_for_process_and_port(pid, port, static_cast<int>(config.singbox_startup_timeout)) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "sing-box reload: full restart failed");
      return SINGBOX_RELOAD_RESTART_FAILED;
    }
    logger_log(LOG_LEVEL_INFO, kModule, "sing-box restarted successfully");
    return SINGBOX_RELOAD_APPLIED;
  }
  const int pid = singbox_send_sighup();
  if (pid <= 0 || wait_for_process_and_port(pid, port, static_cast<int>(config.singbox_sighup_wait_timeout)) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "sing-box SIGHUP failed, port not ready");
    return SINGBOX_RELOAD_SIGHUP_FAILED;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "sing-box hot-reloaded via SIGHUP");
  return SINGBOX_RELOAD_APPLIED;
}

int singbox_restart_as_applied() {
  config_apply_guard lock;
  if (singbox_is_running() == 1) return 0;
  const singbox_runtime_globals applied = config_applied_runtime_globals();
  if (!applied.published) return -1;
  dns_recovery_forget_applied_runtime();
  const int pid = launch_singbox(applied);
  if (pid <= 0 || wait_for_process_and_port(pid, static_cast<int>(CONFIG_TPROXY_PORT),
                                            static_cast<int>(applied.startup_timeout_ms)) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "sing-box did not start again on its last applied configuration");
    return -1;
  }
  dns_recovery_record_applied_runtime();
  return 0;
}
