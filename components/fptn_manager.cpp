// FPTN instance layout and probes. The packaged-service reconcile is not
// part of this build yet.
#include "components/fptn_manager.h"

#include <atomic>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/process_identity.h"
#include "core/bash_executor.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/uci_access.h"

namespace {
constexpr int kFirstPort = 20180, kLastPort = 20199;
std::atomic<bool> g_status_api{false};
}  // namespace

int fptn_instance_layout(int port, fptn_instance *out) {
  if (!out || port < kFirstPort || port > kLastPort) return 0;
  int i = port - kFirstPort;
  char v6[46];
  snprintf(v6, sizeof(v6), "fd00:4b58:%x::1", i);
  out->socks_listen = "127.0.0.2:" + std::to_string(port);
  out->status_port = port - 11089;
  // Only the daemon asks the status API, over loopback; it is never offered
  // to the networks the router serves.
  out->status_listen = "127.0.0.1:" + std::to_string(out->status_port);
  out->config_path = env_path(FPTN_RUNTIME_DIR) + "/" + std::to_string(port) + ".json";
  out->tun_name = "kxfptn" + std::to_string(i);
  out->tun_ipv4 = "192.0.2." + std::to_string(i + 1);
  out->tun_ipv6 = v6;
  out->route_table = port - 19100;
  return 1;
}

bool fptn_status_api_supported() { return g_status_api.load(); }

namespace {

// A decimal number that begins with a digit (no sign, no blank), capped so
// that a long run of digits cannot overflow.
bool read_version_part(const char *&p, long &out) {
  constexpr long kPartCap = 1000000;
  if (*p < '0' || *p > '9') return false;
  out = 0;
  for (; *p >= '0' && *p <= '9'; ++p) out = std::min(out * 10 + (*p - '0'), kPartCap);
  return true;
}

// X.Y.Z after leading white space and one "v" or "V"; what follows Z does
// not count.
bool parse_client_version(const char *text, long parts[3]) {
  if (!text) return false;
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  if (*p == 'v' || *p == 'V') ++p;
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && *p++ != '.') return false;
    if (!read_version_part(p, parts[i])) return false;
  }
  return true;
}

}  // namespace

void fptn_client_version_update(const char *version) {
  long v[3] = {0, 0, 0};
  const bool newer = parse_client_version(version, v) && (v[0] > 0 || v[1] > 4 || (v[1] == 4 && v[2] > 21));
  g_status_api.store(newer);
}

int fptn_status_api_enabled(const char *secret) { return fptn_status_api_supported() && secret && *secret ? 1 : 0; }

namespace {

constexpr const char *kFptnModule = "fptn_manager";
constexpr const char *kFptnInit = "/etc/init.d/fptn";
constexpr int kInitTimeoutMs = 10000;
constexpr size_t kInitOutputMax = 511;
constexpr int kStatusRunning = 0, kStatusRegistered = 5, kStatusStopped = 3;

// "<init script> <action>" as an argument vector; 0 or -1 with the output,
// redacted for the log.
int fptn_init(const char *action, std::string *output) {
  const int rc = command_run_argv_timeout({env_path(kFptnInit), action}, kInitTimeoutMs, output, kInitOutputMax);
  *output = kx_redact_text(*output);
  return rc == 0 ? 0 : -1;
}

const char *or_unknown(const std::string &text) { return text.empty() ? "unknown error" : text.c_str(); }

}  // namespace

// The packaged FPTN service must never run beside the clients this system
// launches: it is stopped, its autostart and its UCI switch turned off.
int fptn_autostart_reconcile() {
  const std::string script = env_path(kFptnInit);
  int autostart = init_script_is_enabled(script.c_str());
  if (autostart < 0) {
    if (access(script.c_str(), X_OK) != 0) {
      logger_log(LOG_LEVEL_DEBUG, kFptnModule, "FPTN init script is unavailable, skipping autostart reconcile");
      return 0;
    }
    logger_log(LOG_LEVEL_ERR, kFptnModule, "Failed to read FPTN autostart state; attempting conservative reconciliation");
    autostart = 1;
  }
  const int uci_state = kx_uci_section_enabled("fptn", "config");
  const int status = init_script_run(script.c_str(), "status");
  int rc = 0;
  std::string output;
  if (status == kStatusRunning || status == kStatusRegistered) {
    logger_log(LOG_LEVEL_WARN, kFptnModule,
               "FPTN standalone service is registered; stopping it because Kestrelix manages FPTN lifecycle");
    if (fptn_init("stop", &output) != 0) {
      logger_log(LOG_LEVEL_ERR, kFptnModule, "Failed to stop FPTN standalone service: %s", or_unknown(output));
      rc = -1;
    } else {
      logger_log(LOG_LEVEL_INFO, kFptnModule, "FPTN standalone service stopped successfully");
    }
  } else if (status == kStatusStopped && autostart == 0 && uci_state == 0) {
    logger_log(LOG_LEVEL_DEBUG, kFptnModule, "FPTN service is already fully disabled");
    return 0;
  } else if (status != kStatusStopped) {
    logger_log(LOG_LEVEL_ERR, kFptnModule,
               "Failed to read FPTN procd registration; stop is suppressed to avoid invoking its DNS cleanup without a "
               "registered service");
    rc = -1;
  }
  if (autostart != 0) {
    if (fptn_init("disable", &output) != 0) {
      logger_log(LOG_LEVEL_ERR, kFptnModule, "Failed to disable FPTN autostart: %s", or_unknown(output));
      rc = -1;
    } else {
      logger_log(LOG_LEVEL_INFO, kFptnModule, "FPTN autostart disabled successfully");
    }
  }
  if (uci_state != 0) {
    if (kx_uci_set("fptn", "config", "enabled", "0") != 0) {
      logger_log(LOG_LEVEL_ERR, kFptnModule, "Failed to set fptn.config.enabled=0");
      return -1;
    }
    if (kx_uci_commit("fptn") != 0) {
      logger_log(LOG_LEVEL_ERR, kFptnModule, "Failed to commit fptn.config.enabled=0");
      return -1;
    }
    logger_log(LOG_LEVEL_INFO, kFptnModule, "fptn.config.enabled forced to 0 successfully");
  }
  return rc;
}

int fptn_any_instance_running() {
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    fptn_instance layout;
    fptn_instance_layout(port, &layout);
    std::vector<pid_t> pids;
    if (process_find_pids("fptn-client-cli", layout.config_path.c_str(), nullptr, &pids) != 0) return -1;
    if (!pids.empty()) return 1;
  }
  return 0;
}
