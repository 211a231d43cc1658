// Control of the platform's dnsmasq service (see dnsmasq_control.h).
#include "dns/dnsmasq_control.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/uci_access.h"
#include "platform/unique_dir.h"
#include "platform/unique_file.h"

std::atomic<int> dnsmasq_service_timeout{15};

namespace {

constexpr const char *kModule = "dns_manager";

std::string init_script() { return env_path("/etc/init.d/dnsmasq"); }

bool script_ready(const std::string &path) {
  if (access(path.c_str(), X_OK) == 0) return true;
  logger_log(LOG_LEVEL_ERR, kModule, "dnsmasq init script not found or not executable");
  return false;
}

// The engine's listeners live on 127.0.0.42..127.0.0.54; they never count as
// dnsmasq's port.
bool engine_address(uint32_t host_order) { return host_order >= 0x7f00002a && host_order <= 0x7f000036; }

// Inodes of LISTEN sockets on port 53 outside the engine range, from one
// /proc/net table ("tcp" or "tcp6").
void listening_inodes(const char *table, std::set<unsigned long> &out) {
  unique_file f(fopen(env_path(std::string("/proc/net/") + table).c_str(), "r"));
  if (!f) return;
  char line[512];
  bool header = true;
  while (fgets(line, sizeof line, f.get())) {
    if (header) {
      header = false;
      continue;
    }
    char local[64] = {0};
    unsigned state = 0;
    unsigned long inode = 0;
    if (sscanf(line, " %*d: %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) != 3) continue;
    if (state != 0x0A) continue;
    char *colon = strrchr(local, ':');
    if (!colon || strtoul(colon + 1, nullptr, 16) != 53) continue;
    *colon = '\0';
    uint32_t v4 = 0;
    bool has_v4 = false;
    if (strlen(local) == 8) {
      v4 = __builtin_bswap32(static_cast<uint32_t>(strtoul(local, nullptr, 16)));
      has_v4 = true;
    } else if (strlen(local) == 32 && strncmp(local, "0000000000000000FFFF0000", 24) == 0) {
      v4 = __builtin_bswap32(static_cast<uint32_t>(strtoul(local + 24, nullptr, 16)));
      has_v4 = true;
    }
    if (has_v4 && engine_address(v4)) continue;
    out.insert(inode);
  }
}

bool pid_holds_socket(const char *pid, const std::set<unsigned long> &inodes) {
  std::string dir = env_path("/proc/") + pid + "/fd";
  unique_dir d(opendir(dir.c_str()));
  if (!d) return false;
  bool found = false;
  while (dirent *e = readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
      found = true;
      break;
    }
  }
  return found;
}

// The init script, and a dhcp it can build dnsmasq from.
bool init_ready(const std::string &script, const char *action) {
  std::string error;
  if (dns_dhcp_unloadable(&error)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Not running dnsmasq %s: UCI package dhcp does not load (%s)", action,
               error.c_str());
    return false;
  }
  return script_ready(script);
}

// Runs "<script> <action>" within the service time-out.
bool run_action(const std::string &script, const char *action) {
  std::string command = script + " " + action;
  return bash_executor_run_timeout(command.c_str(), dnsmasq_service_timeout.load()) == 0;
}

int start_or_restart(bool restart) {
  const std::string script = init_script();
  if (!init_ready(script, restart ? "restart" : "start")) return -1;
  if (restart)
    logger_log(LOG_LEVEL_INFO, kModule, "Restarting dnsmasq...");
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Starting dnsmasq...");
  if (!run_action(script, restart ? "restart" : "start")) {
    logger_log(LOG_LEVEL_ERR, kModule, restart ? "Failed to restart dnsmasq" : "Failed to start dnsmasq");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, restart ? "dnsmasq restarted successfully" : "dnsmasq started successfully");
  return dns_wait_dnsmasq_port();
}

}  // namespace

int dnsmasq_poll_count() { return std::max(20, 10 * dnsmasq_service_timeout.load()); }

int dns_dnsmasq_port_ready() {
  std::set<unsigned long> inodes;
  listening_inodes("tcp", inodes);
  listening_inodes("tcp6", inodes);
  if (inodes.empty()) return 0;
  unique_dir d(opendir(env_path("/proc").c_str()));
  if (!d) return 0;
  int ready = 0;
  while (dirent *e = readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (process_name_matches(e->d_name, "dnsmasq") && pid_holds_socket(e->d_name, inodes)) {
      ready = 1;
      break;
    }
  }
  return ready;
}

int dns_wait_dnsmasq_port() {
  const int polls = dnsmasq_poll_count();
  for (int i = 1; i <= polls; ++i) {
    if (dns_dnsmasq_port_ready()) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "dnsmasq port 53 ready after %dms", i * 100);
      return 0;
    }
    env_sleep_ms(100);
  }
  logger_log(LOG_LEVEL_ERR, kModule, "dnsmasq port 53 not ready after %ds", dnsmasq_service_timeout.load());
  return -1;
}

int dns_stop_dnsmasq() {
  const std::string script = init_script();
  if (!init_ready(script, "stop")) return -1;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Stopping dnsmasq...");
  if (!run_action(script, "stop")) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to stop dnsmasq");
    return -1;
  }
  const int polls = dnsmasq_poll_count();
  for (int i = 0; i < polls; ++i) {
    if (process_is_running("dnsmasq") <= 0) {
      logger_log(LOG_LEVEL_INFO, kModule, "dnsmasq stopped successfully");
      return 0;
    }
    env_sleep_ms(100);
  }
  logger_log(LOG_LEVEL_ERR, kModule, "dnsmasq process is still running after stop");
  return -1;
}

int dns_start_dnsmasq() { return start_or_restart(false); }

int dns_restart_dnsmasq() { return start_or_restart(true); }

bool dns_dhcp_unloadable(std::string *error) { return kx_uci_package_loads("dhcp", error) == -1; }
