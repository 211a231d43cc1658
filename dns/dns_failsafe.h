// dns-failsafe-proxy, the local encrypted-DNS forwarder the daemon keeps in
// step with dnsmasq: presence, its listener, its upstream and pointing
// dnsmasq at it.
#pragma once

#include <string>

// The probes: 1 yes, 0 no.
// 1 when dns-failsafe-proxy.main.kestrelix_backup_exists is "1", else 0.
int dns_failsafe_backup_exists();
// 1 when dns-failsafe-proxy is installed and its process runs, else 0.
int dns_failsafe_running();
// 1 when its init script is executable, else 0.
int dns_failsafe_installed();
// Its listener as a dnsmasq server entry "ip#port" (default 127.0.0.1#5359).
std::string dns_failsafe_listener();
// 1 when dnsmasq's global servers are exactly that listener.
int dns_dnsmasq_points_to_failsafe();
// "/etc/init.d/dns-failsafe-proxy restart" within 10 s: 0 or -1.
int dns_restart_failsafe_proxy(const char *label);
// Points dnsmasq's global server at the forwarder's listener (noresolv on),
// first keeping dnsmasq's servers as the backup when asked and none is held;
// committed. 0 or -1.
int dns_failsafe_point_dnsmasq_to_listener_internal(bool backup_servers);
// Upstream 127.0.0.42:53 and dnsmasq pointed at the listener, restarting the
// forwarder only when its upstream changed; a failed restart writes the old
// upstream back. 0 or -1.
int dns_failsafe_configure();
