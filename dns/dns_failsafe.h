// dns-failsafe-proxy, the local encrypted-DNS forwarder the daemon keeps in
// step with dnsmasq: backup state, presence and pointing dnsmasq at it.
#pragma once

// The probes: 1 yes, 0 no, -1 cannot tell.
// 1 when dns-failsafe-proxy.main.kestrelix_backup_exists is on, else 0.
int dns_failsafe_backup_exists();
// 1 when dns-failsafe-proxy is installed and its process runs, else 0.
int dns_failsafe_running();
// 1 when its init script is executable, else 0.
int dns_failsafe_installed();
// Points dnsmasq's global server at the forwarder's listener (noresolv on);
// 0 or -1.
int dns_failsafe_point_dnsmasq_to_listener_internal(bool backup_servers);
