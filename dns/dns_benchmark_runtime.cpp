// The DNS benchmark's low-memory mode (see dns_benchmark_runtime.h).
#include "dns/dns_benchmark_runtime.h"

#include "config/config_loader.h"
#include "core/logger.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/dns_runtime_record.h"

namespace {

constexpr const char *kModule = "dns_benchmark";

}  // namespace

int dns_benchmark_restore_runtime() {
  config_record config;
  config_load_singbox_runtime_options(&config);
  if (dns_engine_start(&config, static_cast<int>(config.tproxy_port)) == 0 && dns_recovery_record_applied_runtime() == 1) return 0;
  logger_log(LOG_LEVEL_ERR, "dns_benchmark_ubus", "DNS benchmark failed to restore the main sing-box runtime");
  dns_engine_stop();
  return -1;
}

int dns_benchmark_with_runtime(bool low_memory, const std::atomic<bool> *shutting_down, dns_benchmark_error *error,
                               function_ref<int()> job) {
  if (!low_memory) return job();
  dns_apply_lock_guard lock;
  bool stopped = false;
  if (dns_engine_running() > 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Low-memory DNS benchmark: stopping main sing-box runtime");
    dns_engine_stop();
    if (dns_engine_running() > 0) {
      if (error) *error = {"runtime_stop_failed", "The main sing-box runtime could not be stopped for the DNS benchmark"};
      return -1;
    }
    dns_recovery_forget_applied_runtime();
    stopped = true;
  }
  int result = job();
  if (stopped && !(shutting_down && shutting_down->load())) {
    if (dns_benchmark_restore_runtime() != 0) {
      if (error)
        *error = {"runtime_restore_failed", "The DNS benchmark finished, but the main sing-box runtime could not be restored"};
      result = -1;
    } else {
      logger_log(LOG_LEVEL_INFO, kModule, "Low-memory DNS benchmark: main sing-box runtime restored");
    }
  }
  return result;
}
