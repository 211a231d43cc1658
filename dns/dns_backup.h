// Backup and restore of the DNS settings the daemon takes over: the owner's
// dnsmasq options in dhcp.@dnsmasq[0], and dns-failsafe-proxy's upstream
// with dnsmasq's servers in dns-failsafe-proxy.main. A backup is held until a
// restore has completed and dnsmasq was restarted.
#pragma once

// 1 when dhcp.@dnsmasq[0].kestrelix_backup_exists is "1", else 0.
int dns_dnsmasq_backup_exists();
void dns_clear_dnsmasq_backup();
void dns_clear_failsafe_backup();
// Clears every held backup, logging what it cleared.
void dns_clear_completed_backups();
// Records the baseline before a takeover; an existing backup wins.
void dns_auto_backup();
// Puts dnsmasq's options back from its backup (or the fallback baseline when
// none is required and none is held) and removes the daemon's dnsmasq files;
// dnsmasq is not restarted. 0, or -1 when nothing valid was left to restore
// (the fallback server is then in place) or the commit failed.
int dns_restore_config(bool require_backup);
// Puts dns-failsafe-proxy's upstream and dnsmasq's servers back and restarts
// the forwarder. 0 or -1.
int dns_failsafe_restore();
// dns_restore_config without a required backup.
int dns_restore_dnsmasq_flow();
// 0 no backup, 1 restored and dnsmasq (re)started, 2 restored and a dnsmasq
// restart is still needed, -1 restore failed, -3 restored but the dnsmasq
// start or restart failed.
int dns_auto_restore(bool start);
// 1 restored, 0 no backup, -2 restore failed but dnsmasq restarted,
// -3 restored but the restart failed, -1 restore and restart failed.
int dns_auto_restore_with_retry(const char *context);
