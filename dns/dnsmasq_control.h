// Control of the platform's dnsmasq service: its init actions and the wait
// for dnsmasq's own port-53 listener.
#pragma once

#include <atomic>
#include <string>

// Seconds a dnsmasq restart may take; settings.timeout_dnsmasq_restart
// (5..300) replaces the initial 15.
extern std::atomic<int> dnsmasq_service_timeout;

// Polls of 100 ms the waits make: 10 per second of the time-out, at least 20.
int dnsmasq_poll_count();
// 1 when a dnsmasq process holds a listening TCP socket on port 53 outside
// the engine's listener range 127.0.0.42..127.0.0.54, else 0.
int dns_dnsmasq_port_ready();
// 0 once dnsmasq listens on port 53 within the wait, else -1.
int dns_wait_dnsmasq_port();
// The init actions with their waits: 0 or -1.
int dns_stop_dnsmasq();
int dns_start_dnsmasq();
int dns_restart_dnsmasq();
// True when UCI dhcp does not load, or went missing or empty after a good
// load (`error` gets the reason): the init script would build dnsmasq from
// nothing, so the init actions above refuse to run it then.
bool dns_dhcp_unloadable(std::string *error = nullptr);
