// The dnsmasq takeover as the daemon's start-up sees it: whether a backup of
// the system DNS exists, whether dnsmasq points at a dead listener, the
// repair of such a stale takeover, and the wait for dnsmasq's port 53.
#pragma once

// The probes: 1 yes, 0 no, -1 cannot tell.
// 1 when dhcp.@dnsmasq[0].kestrelix_backup_exists is on, else 0.
int dns_dnsmasq_backup_exists();
// 1 when dnsmasq's only global server is a listener whose service is down.
int dns_dnsmasq_points_to_dead_listener();
// 0 nothing to do, 1 repaired, -1 or -2 failed, -3 restored but the dnsmasq
// restart failed.
int dns_recover_stale_dnsmasq(const char *label);
// 0 when something listens on port 53 within the wait, else -1.
int dns_wait_dnsmasq_port();
// Restore dnsmasq from the backup or the fallback baseline: 0 or -1.
int dns_restore_dnsmasq_flow();
