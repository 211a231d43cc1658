// dns-failsafe-proxy (see dns_failsafe.h).
#include "dns/dns_failsafe.h"

#include <unistd.h>

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/redact.h"
#include "core/uci_access.h"
#include "dns/dnsmasq_servers.h"

namespace {

constexpr const char *kModule = "dns_manager";
constexpr const char *kPkg = "dns-failsafe-proxy";
constexpr const char *kSection = "main";

// Reads an option; true when present and non-empty.
bool read_opt(const char *pkg, const char *section, const char *option, std::string &out) {
  out.clear();
  return kx_uci_get(pkg, section, option, out) == 0 && !out.empty();
}

}  // namespace

int dns_failsafe_backup_exists() {
  std::string value;
  return (kx_uci_get(kPkg, kSection, "kestrelix_backup_exists", value) == 0 && value == "1") ? 1 : 0;
}

int dns_failsafe_installed() {
  return access(env_path("/etc/init.d/dns-failsafe-proxy").c_str(), X_OK) == 0 ? 1 : 0;
}

int dns_failsafe_running() {
  return (dns_failsafe_installed() && process_is_running("dns-failsafe-proxy") > 0) ? 1 : 0;
}

std::string dns_failsafe_listener() {
  std::string ip, port;
  if (!read_opt(kPkg, kSection, "listen_ip", ip)) ip = "127.0.0.1";
  if (!read_opt(kPkg, kSection, "listen_port", port)) port = "5359";
  return ip + "#" + port;
}

int dns_dnsmasq_points_to_failsafe() { return dns_dnsmasq_global_servers_equal(dns_failsafe_listener()); }

int dns_restart_failsafe_proxy(const char *label) {
  std::string command = env_path("/etc/init.d/dns-failsafe-proxy") + " restart";
  std::string output;
  if (bash_executor_run_timeout(command, 10, &output, 255) == 0) return 0;
  output = kx_redact_text(output);
  logger_log(LOG_LEVEL_ERR, kModule, "%s: dns-failsafe-proxy restart failed: %s", label,
             output.empty() ? "unknown error" : output.c_str());
  return -1;
}

int dns_failsafe_point_dnsmasq_to_listener_internal(bool backup_servers) {
  if (kx_uci_set("dhcp", "@dnsmasq[0]", "noresolv", "1") != 0 || kx_uci_commit("dhcp") != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Set dnsmasq noresolv=1");
  const std::string listener = dns_failsafe_listener();
  const std::string global = dns_dnsmasq_global_text();
  if (global == listener) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "dnsmasq server already points to %s", listener.c_str());
    return 0;
  }
  if (!global.empty()) {
    if (backup_servers) {
      std::string held;
      if (!read_opt(kPkg, kSection, "kestrelix_server_backup", held)) {
        if (kx_uci_set(kPkg, kSection, "kestrelix_server_backup", global.c_str()) != 0 || kx_uci_commit(kPkg) != 0)
          return -1;
        logger_log(LOG_LEVEL_DEBUG, kModule, "Backed up dnsmasq global servers: %s", global.c_str());
      }
    } else {
      logger_log(LOG_LEVEL_INFO, kModule, "Skipping dnsmasq global server backup for cleanup-only repoint: %s",
                 global.c_str());
    }
  }
  if (dns_dnsmasq_set_global_servers(listener) != 0 || kx_uci_commit("dhcp") != 0) return -1;
  logger_log(LOG_LEVEL_INFO, kModule, "Set dnsmasq server to %s", listener.c_str());
  return 0;
}

int dns_failsafe_configure() {
  logger_trace_enter(kModule, "dns_failsafe_configure");
  std::string old_ip, old_port;
  const bool had_ip = read_opt(kPkg, kSection, "dns_ip", old_ip);
  const bool had_port = read_opt(kPkg, kSection, "dns_port", old_port);
  const bool upstream_same = had_ip && had_port && old_ip == DNS_RUNTIME_IP && old_port == "53";
  const bool repointed = dns_dnsmasq_points_to_failsafe() == 1;
  if (upstream_same && repointed) {
    logger_log(LOG_LEVEL_INFO, kModule,
               "Skipping dns-failsafe-proxy restart: upstream and dnsmasq listener state unchanged");
    return logger_trace_exit(kModule, "dns_failsafe_configure", 0);
  }
  if (upstream_same) {
    logger_log(LOG_LEVEL_INFO, kModule, "Skipping dns-failsafe-proxy restart: upstream unchanged");
  } else {
    if (kx_uci_set(kPkg, kSection, "dns_ip", DNS_RUNTIME_IP) != 0 || kx_uci_set(kPkg, kSection, "dns_port", "53") != 0 ||
        kx_uci_commit(kPkg) != 0)
      return logger_trace_exit(kModule, "dns_failsafe_configure", -1);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Configured dns-failsafe-proxy upstream: %s:%d", DNS_RUNTIME_IP,
               DNS_RUNTIME_PORT);
    if (dns_restart_failsafe_proxy("dns_failsafe_configure") != 0) {
      // Keep the forwarder resolving the way it did before.
      if (had_ip)
        kx_uci_set(kPkg, kSection, "dns_ip", old_ip.c_str());
      else
        kx_uci_delete(kPkg, kSection, "dns_ip");
      if (had_port)
        kx_uci_set(kPkg, kSection, "dns_port", old_port.c_str());
      else
        kx_uci_delete(kPkg, kSection, "dns_port");
      kx_uci_commit(kPkg);
      return logger_trace_exit(kModule, "dns_failsafe_configure", -1);
    }
  }
  if (!repointed) {
    if (dns_failsafe_point_dnsmasq_to_listener_internal(true) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to point dnsmasq to dns-failsafe-proxy listener");
      return logger_trace_exit(kModule, "dns_failsafe_configure", -1);
    }
    logger_log(LOG_LEVEL_INFO, kModule, "Pointed dnsmasq to dns-failsafe-proxy listener");
  } else {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping dnsmasq repoint: already using dns-failsafe-proxy listener");
  }
  return logger_trace_exit(kModule, "dns_failsafe_configure", 0);
}
