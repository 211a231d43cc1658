// FPTN instance layout and probes. The packaged-service reconcile is not
// part of this build yet.
#include "components/fptn_manager.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "core/environment.h"
#include "core/process_identity.h"
#include "core/unavailable.h"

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

void fptn_client_version_update(const char *version) {
  int major = 0, minor = 0, patch = 0;
  bool newer = false;
  if (version && sscanf(version, "%d.%d.%d", &major, &minor, &patch) == 3)
    newer = major > 0 || minor > 4 || (minor == 4 && patch > 21);
  g_status_api.store(newer);
}

int fptn_status_api_enabled(const char *secret) { return fptn_status_api_supported() && secret && *secret ? 1 : 0; }

int fptn_autostart_reconcile() {
  feature_unavailable("fptn", "the FPTN autostart reconcile");
  return -1;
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
