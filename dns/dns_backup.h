// Backup and restore of the DNS settings the daemon takes over: the owner's
// dnsmasq options in dhcp.@dnsmasq[0], and dns-failsafe-proxy's upstream
// with dnsmasq's servers in dns-failsafe-proxy.main. A backup is held until a
// restore has completed and dnsmasq was restarted.
#pragma once

#include <string>
#include <vector>

// 1 when dhcp.@dnsmasq[0].kestrelix_backup_exists is "1", else 0.
int dns_dnsmasq_backup_exists();
void dns_clear_dnsmasq_backup();
void dns_clear_failsafe_backup();
// Clears every held backup, logging what it cleared.
void dns_clear_completed_backups();
// Records the baseline before a takeover; an existing backup wins.
void dns_auto_backup();
// The global servers a restore of dnsmasq writes.
struct dns_restored_servers {
  std::vector<std::string> servers;
  bool fallback = false;  // the fallback baseline stands in
};
// With a backup held: the valid servers it recorded (`recorded` nullptr: it
// recorded none, and none are written), or the fallback baseline when it
// recorded only invalid ones. Without any backup: the `current` servers
// (the caller leaves out the daemon's own listeners), and the fallback
// baseline only where dnsmasq would otherwise have no upstream at all (no
// server, noresolv on).
dns_restored_servers dns_plan_restored_servers(bool backup_held, const std::string *recorded,
                                               const std::vector<std::string> &current, bool noresolv_on);
// Puts dnsmasq's options back from its backup, the server list in the
// owner's order and place (without a held backup, when none is required:
// the baseline defaults, see dns_plan_restored_servers for the servers) and
// removes the daemon's dnsmasq files; dnsmasq is not restarted. 0, or -1
// when the backup held no valid server (the fallback server is then in
// place) or the commit failed.
int dns_restore_config(bool require_backup);
// Puts dns-failsafe-proxy's upstream and dnsmasq's servers back and restarts
// the forwarder. 0 or -1.
int dns_failsafe_restore();
// dns_restore_config without a required backup.
int dns_restore_dnsmasq_flow();
// 0 no backup, 1 restored and dnsmasq (re)started, 2 restored and a dnsmasq
// restart is still needed, -1 restore failed, -3 restored but the dnsmasq
// start or restart failed. With a dhcp that does not load, as
// dns_restore_runtime_baseline.
int dns_auto_restore(bool start);
// For a dhcp that does not load (so no commit and no init action): the
// running dnsmasq pointed at the baseline the backups hold (the dnsmasq
// backup when `held`, else dnsmasq's other servers, or the fallback
// baseline), through its runtime file, and started again on it; the
// backups stay for the restore once dhcp loads. 1 done (or nothing pointed
// at the engine's listener), -3 dnsmasq could not be pointed away.
int dns_restore_runtime_baseline(bool held);
// 1 restored, 0 no backup, -2 restore failed but dnsmasq restarted,
// -3 restored but the restart failed, -1 restore and restart failed.
int dns_auto_restore_with_retry(const char *context);
