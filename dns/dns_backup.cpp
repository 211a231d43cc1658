// Backup and restore of the DNS takeover (see dns_backup.h).
#include "dns/dns_backup.h"

#include <charconv>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/uci_access.h"
#include "dns/dns_failsafe.h"
#include "dns/dnsmasq_control.h"
#include "dns/dnsmasq_files.h"
#include "dns/dnsmasq_runtime_conf.h"
#include "dns/dnsmasq_servers.h"

namespace {

constexpr const char *kModule = "dns_manager";
constexpr const char *kDhcp = "dhcp";
constexpr const char *kDm = "@dnsmasq[0]";
constexpr const char *kFs = "dns-failsafe-proxy";
constexpr const char *kFsMain = "main";
constexpr const char *kFsFallbackIp = "127.0.0.1";
constexpr const char *kFsFallbackPort = "5053";
// What dnsmasq reads without noresolv when dhcp names no resolv file.
constexpr const char *kDefaultResolvFile = "/tmp/resolv.conf.d/resolv.conf.auto";
// Where the owner's global servers stood among the domain-scoped ones, kept
// only when some global server came before a domain-scoped one: dnsmasq
// asks its servers in list order under strictorder.
constexpr const char *kServerOrderBackup = "kestrelix_server_order_backup";

// Present and non-empty.
bool get(const char *pkg, const char *section, const char *option, std::string &out) {
  out.clear();
  return kx_uci_get(pkg, section, option, out) == 0 && !out.empty();
}

void clear_options(const char *pkg, const char *section, const char *const *options) {
  for (const char *const *o = options; *o; ++o) kx_uci_delete(pkg, section, *o);
  kx_uci_commit(pkg);
}

int traced(const char *function, int result) { return logger_trace_exit(kModule, function, result); }

void dns_failsafe_backup() {
  logger_trace_enter(kModule, "dns_failsafe_backup");
  if (dns_failsafe_backup_exists()) {
    logger_log(LOG_LEVEL_INFO, kModule, "dns-failsafe-proxy backup already exists, skipping");
    traced("dns_failsafe_backup", 0);
    return;
  }
  std::string ip, port;
  const bool has_ip = get(kFs, kFsMain, "dns_ip", ip);
  const bool has_port = get(kFs, kFsMain, "dns_port", port);
  if (dns_is_runtime_listener(ip.c_str(), port.c_str())) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Refusing to back up Kestrelix runtime DNS endpoint %s:%s; using fallback baseline %s:%s", ip.c_str(),
               has_port ? port.c_str() : "53", kFsFallbackIp, kFsFallbackPort);
    kx_uci_set(kFs, kFsMain, "kestrelix_dns_ip_backup", kFsFallbackIp);
    kx_uci_set(kFs, kFsMain, "kestrelix_dns_port_backup", kFsFallbackPort);
  } else {
    if (has_ip) {
      kx_uci_set(kFs, kFsMain, "kestrelix_dns_ip_backup", ip.c_str());
      logger_log(LOG_LEVEL_DEBUG, kModule, "Backed up dns_ip: %s", ip.c_str());
    }
    if (has_port) {
      kx_uci_set(kFs, kFsMain, "kestrelix_dns_port_backup", port.c_str());
      logger_log(LOG_LEVEL_DEBUG, kModule, "Backed up dns_port: %s", port.c_str());
    }
  }
  if (dns_dnsmasq_points_to_runtime()) {
    const std::string listener = dns_failsafe_listener();
    kx_uci_set(kFs, kFsMain, "kestrelix_server_backup", listener.c_str());
    logger_log(LOG_LEVEL_INFO, kModule,
               "dnsmasq currently points to sing-box; backing up failsafe listener baseline: %s", listener.c_str());
  } else {
    const std::string global = dns_dnsmasq_global_text();
    if (!global.empty()) {
      kx_uci_set(kFs, kFsMain, "kestrelix_server_backup", global.c_str());
      logger_log(LOG_LEVEL_DEBUG, kModule, "Backed up dnsmasq global servers: %s", global.c_str());
    }
  }
  std::string noresolv;
  if (get(kDhcp, kDm, "noresolv", noresolv)) {
    kx_uci_set(kFs, kFsMain, "kestrelix_noresolv_backup", noresolv.c_str());
    logger_log(LOG_LEVEL_DEBUG, kModule, "Backed up noresolv: %s", noresolv.c_str());
  }
  kx_uci_set(kFs, kFsMain, "kestrelix_backup_exists", "1");
  // A refused commit is logged by the access layer, never as a backup made.
  const bool kept = kx_uci_commit(kFs) == 0;
  if (kx_uci_commit(kDhcp) != 0 || !kept) {
    traced("dns_failsafe_backup", -1);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "dns-failsafe-proxy backup completed");
  traced("dns_failsafe_backup", 0);
}

void backup_server_order(const dns_server_split &split) {
  bool reordered = false;
  std::string text;
  for (size_t before : split.scoped_before) {
    reordered = reordered || before < split.scoped.size();
    if (!text.empty()) text += ' ';
    text += std::to_string(before);
  }
  if (reordered) kx_uci_set(kDhcp, kDm, kServerOrderBackup, text.c_str());
}

void dns_backup_config() {
  logger_trace_enter(kModule, "dns_backup_config");
  if (dns_dnsmasq_backup_exists()) {
    logger_log(LOG_LEVEL_INFO, kModule, "Backup already exists, skipping");
    traced("dns_backup_config", 0);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Backing up dnsmasq configuration");
  const dns_server_split split = dns_dnsmasq_split_servers();
  std::string servers = dns_join_lines(split.global);
  if (!servers.empty()) {
    if (dns_replace_runtime_server(servers))
      logger_log(LOG_LEVEL_WARN, kModule, "Refusing to back up Kestrelix runtime DNS server; using fallback baseline %s",
                 DNS_FALLBACK_SERVER);
    kx_uci_set(kDhcp, kDm, "kestrelix_server_backup", servers.c_str());
    logger_log(LOG_LEVEL_DEBUG, kModule, "Backed up DNS servers (global only): %s", servers.c_str());
    backup_server_order(split);
  }
  std::string value;
  if (get(kDhcp, kDm, "noresolv", value)) {
    kx_uci_set(kDhcp, kDm, "kestrelix_noresolv_backup", value.c_str());
    logger_log(LOG_LEVEL_DEBUG, kModule, "Backed up noresolv: %s", value.c_str());
  }
  if (get(kDhcp, kDm, "cachesize", value)) {
    kx_uci_set(kDhcp, kDm, "kestrelix_cachesize_backup", value.c_str());
    logger_log(LOG_LEVEL_DEBUG, kModule, "Backed up cachesize: %s", value.c_str());
  }
  if (get(kDhcp, kDm, "confdir", value)) {
    kx_uci_set(kDhcp, kDm, "kestrelix_confdir_backup", value.c_str());
    logger_log(LOG_LEVEL_INFO, kModule, "Backed up confdir: %s", value.c_str());
  }
  kx_uci_set(kDhcp, kDm, "kestrelix_backup_exists", "1");
  if (kx_uci_commit(kDhcp) != 0) {
    // No later commit of dhcp carries a backup that was never made.
    kx_uci_discard(kDhcp);
    traced("dns_backup_config", -1);
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "DNS configuration backed up successfully");
  traced("dns_backup_config", 0);
}

// Restores one option from its backup. With a backup held, an option that
// has no backup was absent before the takeover and is deleted; without any
// backup it gets `fallback` (nullptr: deleted).
void restore_option(const char *option, const char *backup_option, const char *label, bool held,
                    const char *fallback) {
  std::string value;
  if (get(kDhcp, kDm, backup_option, value)) {
    kx_uci_set(kDhcp, kDm, option, value.c_str());
    logger_log(LOG_LEVEL_DEBUG, kModule, "Restored %s: %s", label, value.c_str());
  } else if (held || !fallback) {
    kx_uci_delete(kDhcp, kDm, option);
    logger_log(LOG_LEVEL_DEBUG, kModule, "%c%s backup not found, removed setting", label[0] - 32, label + 1);
  } else {
    kx_uci_set(kDhcp, kDm, option, fallback);
    logger_log(LOG_LEVEL_INFO, kModule, "%c%s backup not found, set default: %s", label[0] - 32, label + 1, fallback);
  }
}

// The valid server entries of a backup text; every other token is logged.
std::vector<std::string> valid_servers(const std::string &backup) {
  std::vector<std::string> kept;
  for (const std::string &token : dns_split_tokens(backup)) {
    if (dns_is_runtime_server_text(token) || !dns_server_entry_is_valid(token)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Skipping invalid DNS server from backup: %s", token.c_str());
      continue;
    }
    kept.push_back(token);
  }
  return kept;
}

// The recorded places of the global servers (see kServerOrderBackup); empty
// when none were recorded or the record does not read as numbers.
std::vector<size_t> recorded_server_order() {
  std::string text;
  std::vector<size_t> order;
  if (!get(kDhcp, kDm, kServerOrderBackup, text)) return order;
  for (const std::string &token : dns_split_tokens(text)) {
    if (token.size() > 6 || token.find_first_not_of("0123456789") != std::string::npos) return {};
    size_t place = 0;
    std::from_chars(token.data(), token.data() + token.size(), place);
    order.push_back(place);
  }
  return order;
}

// The global servers of dnsmasq now, without the daemon's own listeners.
std::vector<std::string> foreign_global_servers() {
  std::vector<std::string> servers = dns_dnsmasq_split_servers().global;
  const std::string listener = dns_failsafe_listener();
  std::erase_if(servers, [&](const std::string &s) { return dns_is_runtime_server_text(s) || s == listener; });
  return servers;
}

// Writes the servers a restore decided on: the recorded order applies to
// the recorded servers only.
void restore_global_servers(const dns_restored_servers &plan, bool recorded) {
  const std::vector<size_t> order = recorded && !plan.fallback ? recorded_server_order() : std::vector<size_t>{};
  dns_dnsmasq_place_global_servers(plan.servers, order);
  if (plan.fallback) logger_log(LOG_LEVEL_INFO, kModule, "dnsmasq restore fallback: %s", DNS_FALLBACK_SERVER);
}

}  // namespace

dns_restored_servers dns_plan_restored_servers(bool backup_held, const std::string *recorded,
                                               const std::vector<std::string> &current, bool noresolv_on) {
  dns_restored_servers out;
  if (backup_held) {
    if (!recorded || recorded->empty()) return out;
    out.servers = valid_servers(*recorded);
  } else {
    out.servers = current;
    if (!noresolv_on) return out;
  }
  if (out.servers.empty()) {
    out.servers = {DNS_FALLBACK_SERVER};
    out.fallback = true;
  }
  return out;
}

int dns_dnsmasq_backup_exists() {
  std::string value;
  return (kx_uci_get(kDhcp, kDm, "kestrelix_backup_exists", value) == 0 && value == "1") ? 1 : 0;
}

void dns_clear_dnsmasq_backup() {
  static const char *const options[] = {"kestrelix_server_backup",    "kestrelix_noresolv_backup",
                                        "kestrelix_cachesize_backup", "kestrelix_confdir_backup",
                                        kServerOrderBackup,           "kestrelix_backup_exists",
                                        nullptr};
  clear_options(kDhcp, kDm, options);
}

void dns_clear_failsafe_backup() {
  static const char *const options[] = {"kestrelix_dns_ip_backup", "kestrelix_dns_port_backup",
                                        "kestrelix_noresolv_backup", "kestrelix_server_backup",
                                        "kestrelix_backup_exists", nullptr};
  clear_options(kFs, kFsMain, options);
}

void dns_clear_completed_backups() {
  const int dm = dns_dnsmasq_backup_exists();
  const int fs = dns_failsafe_backup_exists();
  if (dm) dns_clear_dnsmasq_backup();
  if (fs) dns_clear_failsafe_backup();
  if (dm || fs)
    logger_log(LOG_LEVEL_INFO, kModule, "Cleared completed DNS restore backups (dnsmasq=%d failsafe=%d)", dm, fs);
}

void dns_auto_backup() {
  logger_trace_enter(kModule, "dns_auto_backup");
  if (dns_failsafe_running()) {
    // A dnsmasq backup from an earlier direct takeover still holds the
    // owner's dnsmasq options: it is kept for the restore.
    logger_log(LOG_LEVEL_DEBUG, kModule, "dns-failsafe-proxy running, using it");
    std::string held;
    if (dns_failsafe_backup_exists() &&
        (!get(kFs, kFsMain, "kestrelix_server_backup", held) || dns_is_runtime_server_text(held))) {
      logger_log(LOG_LEVEL_WARN, kModule, "Refreshing stale dns-failsafe-proxy backup before baseline backup");
      dns_clear_failsafe_backup();
    }
    dns_failsafe_backup();
  } else {
    std::string held;
    if (get(kDhcp, kDm, "kestrelix_server_backup", held) && dns_is_runtime_server_text(held)) {
      kx_uci_set(kDhcp, kDm, "kestrelix_server_backup", DNS_FALLBACK_SERVER);
      kx_uci_commit(kDhcp);
      logger_log(LOG_LEVEL_WARN, kModule, "Replaced Kestrelix runtime DNS server in stored backup with fallback baseline %s",
                 DNS_FALLBACK_SERVER);
    }
    if (dns_dnsmasq_points_to_runtime() && dns_dnsmasq_backup_exists()) {
      logger_log(LOG_LEVEL_INFO, kModule,
                 "dnsmasq currently points to sing-box and baseline backup already exists, preserving existing backup");
      traced("dns_auto_backup", 0);
      return;
    }
    if (dns_failsafe_installed())
      logger_log(LOG_LEVEL_INFO, kModule, "Preparing dnsmasq fallback backup");
    else
      logger_log(LOG_LEVEL_INFO, kModule, "dns-failsafe-proxy not found, using dnsmasq");
    dns_backup_config();
  }
  traced("dns_auto_backup", 0);
}

int dns_restore_config(bool require_backup) {
  logger_trace_enter(kModule, "dns_restore_config");
  const bool held = dns_dnsmasq_backup_exists();
  if (!held) {
    if (require_backup) {
      logger_log(LOG_LEVEL_INFO, kModule, "No backup found, nothing to restore");
      return traced("dns_restore_config", 0);
    }
    logger_log(LOG_LEVEL_WARN, kModule, "No dnsmasq backup found, restoring fallback baseline");
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Restoring cachesize");
  restore_option("cachesize", "kestrelix_cachesize_backup", "cachesize", held, "150");
  logger_log(LOG_LEVEL_DEBUG, kModule, "Restoring confdir");
  restore_option("confdir", "kestrelix_confdir_backup", "confdir", held, nullptr);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Restoring noresolv");
  restore_option("noresolv", "kestrelix_noresolv_backup", "noresolv", held, "0");

  logger_log(LOG_LEVEL_DEBUG, kModule, "Restoring DNS servers");
  std::string backup;
  const bool recorded = held && get(kDhcp, kDm, "kestrelix_server_backup", backup);
  if (recorded && dns_is_runtime_server_text(backup)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Replacing invalid dnsmasq backup runtime server with fallback baseline %s",
               DNS_FALLBACK_SERVER);
    backup = DNS_FALLBACK_SERVER;
    kx_uci_set(kDhcp, kDm, "kestrelix_server_backup", backup.c_str());
  }
  std::string noresolv;
  get(kDhcp, kDm, "noresolv", noresolv);
  const dns_restored_servers plan =
      dns_plan_restored_servers(held, recorded ? &backup : nullptr, foreign_global_servers(), noresolv == "1");
  restore_global_servers(plan, recorded);
  int result = 0;
  if (recorded && plan.fallback) {
    // Never leave dnsmasq without an upstream; the backup stays for a
    // later attempt.
    logger_log(LOG_LEVEL_ERR, kModule, "No valid DNS server in backup, restored fallback baseline %s",
               DNS_FALLBACK_SERVER);
    result = -1;
  } else if (recorded) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Restored DNS servers: %s", backup.c_str());
  }
  if (kx_uci_commit(kDhcp) != 0) return traced("dns_restore_config", -1);
  dnsmasq_files_remove_own();
  if (dns_failsafe_running()) {
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "dns_restore_config: dns-failsafe-proxy is running, pointing dnsmasq to failsafe listener");
    dns_failsafe_point_dnsmasq_to_listener_internal(false);
  }
  if (result == 0) logger_log(LOG_LEVEL_INFO, kModule, "DNS configuration restored from backup");
  return traced("dns_restore_config", result);
}

namespace {

// dns-failsafe-proxy's upstream and, unless a dnsmasq backup holds them,
// dnsmasq's servers and noresolv from the forwarder's backup; committed.
void failsafe_restore_records(bool dnsmasq_held) {
  std::string value;
  if (!dnsmasq_held) {
    if (get(kFs, kFsMain, "kestrelix_noresolv_backup", value)) {
      kx_uci_set(kDhcp, kDm, "noresolv", value.c_str());
      logger_log(LOG_LEVEL_DEBUG, kModule, "Restored noresolv: %s", value.c_str());
    } else {
      kx_uci_set(kDhcp, kDm, "noresolv", "0");
      logger_log(LOG_LEVEL_INFO, kModule, "Noresolv backup not found, set default: 0");
    }
  }
  std::string ip, port;
  const bool has_ip = get(kFs, kFsMain, "kestrelix_dns_ip_backup", ip);
  const bool has_port = get(kFs, kFsMain, "kestrelix_dns_port_backup", port);
  if (has_ip && dns_is_runtime_listener(ip.c_str(), port.c_str())) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Ignoring invalid dns-failsafe-proxy backup upstream %s:%s; restoring fallback baseline %s:%s",
               ip.c_str(), has_port ? port.c_str() : "53", kFsFallbackIp, kFsFallbackPort);
    ip = kFsFallbackIp;
    port = kFsFallbackPort;
  } else {
    if (has_ip) logger_log(LOG_LEVEL_INFO, kModule, "Restored dns_ip: %s", ip.c_str());
    if (has_port) logger_log(LOG_LEVEL_INFO, kModule, "Restored dns_port: %s", port.c_str());
    if (!has_ip) ip = kFsFallbackIp;
    if (!has_port) port = kFsFallbackPort;
    if (!has_ip || !has_port)
      logger_log(LOG_LEVEL_INFO, kModule, "dns-failsafe restore fallback for missing upstream backup: %s:%s",
                 ip.c_str(), port.c_str());
  }
  kx_uci_set(kFs, kFsMain, "dns_ip", ip.c_str());
  kx_uci_set(kFs, kFsMain, "dns_port", port.c_str());
  if (!dnsmasq_held) {
    const bool recorded = get(kFs, kFsMain, "kestrelix_server_backup", value);
    if (recorded) {
      logger_log(LOG_LEVEL_INFO, kModule, "Restored dnsmasq global servers: %s", value.c_str());
    } else {
      logger_log(LOG_LEVEL_INFO, kModule, "dnsmasq global server backup not found, leaving current globals unchanged");
    }
    std::string noresolv;
    get(kDhcp, kDm, "noresolv", noresolv);
    // The forwarder's record stands where a dnsmasq backup would.
    const dns_restored_servers plan =
        recorded ? dns_plan_restored_servers(true, &value, {}, noresolv == "1")
                 : dns_plan_restored_servers(false, nullptr, dns_dnsmasq_split_servers().global, noresolv == "1");
    if (recorded || plan.fallback) restore_global_servers(plan, false);
  }
  const bool restored = kx_uci_commit(kDhcp) == 0;
  if (kx_uci_commit(kFs) == 0 && restored)
    logger_log(LOG_LEVEL_INFO, kModule, "dns-failsafe-proxy configuration restored");
}

}  // namespace

int dns_failsafe_restore() {
  logger_trace_enter(kModule, "dns_failsafe_restore");
  if (!dns_failsafe_backup_exists()) {
    logger_log(LOG_LEVEL_INFO, kModule, "No dns-failsafe-proxy backup found");
    return traced("dns_failsafe_restore", 0);
  }
  failsafe_restore_records(dns_dnsmasq_backup_exists());
  if (dns_restart_failsafe_proxy("dns_failsafe_restore") != 0) return traced("dns_failsafe_restore", -1);
  if (dns_failsafe_running()) {
    logger_log(LOG_LEVEL_INFO, kModule,
               "dns_failsafe_restore: dns-failsafe-proxy is running, pointing dnsmasq to failsafe listener");
    dns_failsafe_point_dnsmasq_to_listener_internal(false);
  }
  return traced("dns_failsafe_restore", 0);
}

int dns_restore_dnsmasq_flow() { return dns_restore_config(false); }

int dns_restore_runtime_baseline(bool held) {
  std::string error, value, backup;
  dns_dhcp_unloadable(&error);
  logger_log(LOG_LEVEL_ERR, kModule,
             "UCI package dhcp does not load (%s): the running dnsmasq gets the baseline DNS through its runtime file",
             error.c_str());
  dnsmasq_baseline baseline;
  baseline.noresolv = held && get(kDhcp, kDm, "kestrelix_noresolv_backup", value) && value == "1";
  const bool recorded = held && get(kDhcp, kDm, "kestrelix_server_backup", backup);
  baseline.servers = dns_plan_restored_servers(held, recorded ? &backup : nullptr, foreign_global_servers(),
                                               baseline.noresolv)
                         .servers;
  if (!get(kDhcp, kDm, "resolvfile", baseline.resolv_file)) baseline.resolv_file = kDefaultResolvFile;
  if (held) get(kDhcp, kDm, "kestrelix_cachesize_backup", baseline.cachesize);
  return dnsmasq_runtime_point_at(baseline) < 0 ? -3 : 1;
}

int dns_auto_restore(bool start) {
  logger_trace_enter(kModule, "dns_auto_restore");
  const bool fs = dns_failsafe_backup_exists();
  const bool dm = dns_dnsmasq_backup_exists();
  if ((fs || dm) && dns_dhcp_unloadable()) return traced("dns_auto_restore", dns_restore_runtime_baseline(dm));
  if (fs) {
    // Every record held takes part: the dnsmasq backup (an earlier direct
    // takeover) holds dnsmasq's own options, the forwarder's its upstream.
    if (dm && dns_restore_config(true) != 0) return traced("dns_auto_restore", -1);
    if (dns_failsafe_running()) {
      logger_log(LOG_LEVEL_INFO, kModule, "Restoring dns-failsafe-proxy");
      return traced("dns_auto_restore", dns_failsafe_restore() == 0 ? 2 : -1);
    }
    logger_log(LOG_LEVEL_WARN, kModule, "dns-failsafe-proxy backup exists but service is not running, using dnsmasq restore flow");
    if (!dm && dns_restore_dnsmasq_flow() != 0) return traced("dns_auto_restore", -1);
    failsafe_restore_records(dm);
    return traced("dns_auto_restore", 2);
  }
  if (!dm) {
    logger_log(LOG_LEVEL_INFO, kModule, "No DNS backup found, nothing to restore");
    return traced("dns_auto_restore", 0);
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Restoring dnsmasq");
  if (dns_restore_config(true) != 0) return traced("dns_auto_restore", -1);
  if ((start ? dns_start_dnsmasq() : dns_restart_dnsmasq()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "dnsmasq %s+wait failed after restore", start ? "start" : "restart");
    return traced("dns_auto_restore", -3);
  }
  dns_clear_completed_backups();
  return traced("dns_auto_restore", 1);
}

int dns_auto_restore_with_retry(const char *context) {
  const char *label = (context && *context) ? context : "dns_auto_restore";
  const int r = dns_auto_restore(false);
  switch (r) {
    case 0:
      logger_log(LOG_LEVEL_INFO, kModule, "%s: dns_auto_restore found no backup", label);
      return 0;
    case 1:
      logger_log(LOG_LEVEL_INFO, kModule, "%s: dns_auto_restore already restarted dnsmasq", label);
      return 1;
    case 2:
      logger_log(LOG_LEVEL_INFO, kModule, "%s: dns_auto_restore requires dnsmasq restart, restarting now", label);
      if (dns_restart_dnsmasq() == 0) {
        dns_clear_completed_backups();
        logger_log(LOG_LEVEL_INFO, kModule, "%s: dns_auto_restore restart completed", label);
        return 1;
      }
      logger_log(LOG_LEVEL_ERR, kModule, "%s: dnsmasq restart failed after dns_auto_restore", label);
      return -3;
    case -3:
      logger_log(LOG_LEVEL_ERR, kModule,
                 "%s: dns_auto_restore restored baseline DNS, but dnsmasq restart failed; retrying once", label);
      if (dns_restart_dnsmasq() == 0) {
        dns_clear_completed_backups();
        logger_log(LOG_LEVEL_INFO, kModule,
                   "%s: local dnsmasq restart retry completed after successful dns_auto_restore", label);
        return 1;
      }
      logger_log(LOG_LEVEL_ERR, kModule, "%s: local dnsmasq restart retry failed after successful dns_auto_restore",
                 label);
      return -3;
    default:
      logger_log(LOG_LEVEL_ERR, kModule, "%s: dns_auto_restore failed, retrying local dnsmasq restart once", label);
      if (dns_restart_dnsmasq() == 0) {
        logger_log(LOG_LEVEL_ERR, kModule,
                   "%s: local dnsmasq restart retry succeeded after dns_auto_restore failure, but baseline DNS "
                   "restore is still considered failed",
                   label);
        return -2;
      }
      logger_log(LOG_LEVEL_ERR, kModule, "%s: local dnsmasq restart retry failed after dns_auto_restore failure", label);
      return r;
  }
}
