// Direct DNS mode (see dns_direct_mode.h).
#include "dns/dns_direct_mode.h"

#include <unistd.h>

#include <string>

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/redact.h"

namespace {

constexpr const char *kModule = "dns_manager";
constexpr int kPolls = 50;  // of 100 ms

struct dns_service_row {
  const char *label;
  const char *init_script;
  const char *process;
  bool installed = false;
  bool enabled = false;
  bool running = false;
};

std::string script_of(const dns_service_row &row) { return env_path(row.init_script); }

int dns_service_action(const dns_service_row &row, const char *action, const char *mode) {
  std::string output;
  const std::string command = script_of(row) + " " + action + " 2>&1";
  if (bash_executor_run_timeout(command, 15, &output, 511) == 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "%s: %s %s completed", mode, row.label, action);
    return 0;
  }
  output = kx_redact_text(output);
  logger_log(LOG_LEVEL_ERR, kModule, "%s: %s %s failed: %s", mode, row.label, action,
             output.empty() ? "unknown error" : output.c_str());
  return -1;
}

// Polls until the process is there (want true) or gone.
bool wait_process(const char *process, bool want) {
  for (int i = 0; i < kPolls; ++i) {
    if ((process_is_running(process) > 0) == want) return true;
    env_sleep_ms(100);
  }
  return (process_is_running(process) > 0) == want;
}

}  // namespace

int dns_set_direct_mode(bool direct) {
  const char *mode = direct ? "Direct DNS mode" : "Normal DNS mode";
  dns_service_row rows[] = {
      {"dns-failsafe-proxy", "/etc/init.d/dns-failsafe-proxy", "dns-failsafe-proxy"},
      {"https-dns-proxy", "/etc/init.d/https-dns-proxy", "https-dns-proxy"},
      {"stubby", "/etc/init.d/stubby", "stubby"},
  };
  for (dns_service_row &row : rows) {
    row.installed = access(script_of(row).c_str(), X_OK) == 0;
    if (!row.installed) continue;
    row.enabled = bash_executor_run_timeout(script_of(row) + " enabled", 10, nullptr, 0) == 0;
    row.running = process_is_running(row.process) > 0;
  }
  int result = 0;
  if (direct) {
    for (const dns_service_row &row : rows)
      if (row.installed && row.enabled && dns_service_action(row, "disable", mode) != 0) result = -1;
    for (const dns_service_row &row : rows) {
      if (!row.installed || !(row.enabled || row.running)) continue;
      if (dns_service_action(row, "stop", mode) != 0 || !wait_process(row.process, false)) {
        logger_log(LOG_LEVEL_ERR, kModule, "%s: %s is still running %dms after init.d stop", mode, row.label,
                   kPolls * 100);
        result = -1;
      }
    }
  } else {
    for (const dns_service_row &row : rows)
      if (row.installed && !row.enabled && dns_service_action(row, "enable", mode) != 0) result = -1;
    for (int i = 2; i >= 0; --i) {
      const dns_service_row &row = rows[i];
      if (!row.installed || row.running) continue;
      if (dns_service_action(row, "start", mode) != 0 || !wait_process(row.process, true)) {
        logger_log(LOG_LEVEL_ERR, kModule, "%s: %s is not running %dms after init.d start", mode, row.label,
                   kPolls * 100);
        result = -1;
      }
    }
  }
  return result;
}
