// Backup and restore of the DNS settings the daemon takes over.
#pragma once

// 1 restored, 0 no backup, -2 restore failed but dnsmasq restarted,
// -3 restored but the restart failed, -1 restore and restart failed.
int dns_auto_restore_with_retry(const char *context);
