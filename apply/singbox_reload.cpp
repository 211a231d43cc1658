// Hot reload or restart of the running sing-box (see singbox_reload.h).
#include "apply/singbox_reload.h"

#include <csignal>
#include <string>

#include "apply/singbox_process.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/process_identity.h"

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
