// The dnsmasq takeover: pointing dnsmasq (directly or through
// dns-failsafe-proxy) at the engine's DNS listener, the fingerprint that
// decides whether dnsmasq must restart, and the repair of a takeover whose
// listener died.
#pragma once

#include <cstdint>

#include "dns/dns_backup.h"
#include "dns/dnsmasq_control.h"

// How the takeover learns whether the managed engine runs (1, 0, -1 cannot
// tell); installed by the layer that owns the engine. Without it the engine
// counts as "cannot tell".
void dns_install_engine_running_probe(int (*probe)());

// Writes kestrelix.conf and points dnsmasq's global server at 127.0.0.42
// with noresolv, cachesize 0 and confdir /tmp/dnsmasq.d; committed, dnsmasq
// not restarted. 0 or -1.
int dns_configure_singbox_forward();
// CRC-32 over dnsmasq's global servers, noresolv, cachesize, confdir and the
// content of kestrelix.conf.
uint32_t dns_dnsmasq_state_fingerprint();
// The configure step of the apply: takeover, then a dnsmasq start or restart
// only when the fingerprint changed or one is forced. 0 or -1.
int dns_auto_configure(bool force_restart, bool dnsmasq_stopped, bool *restarted);
// 1 when dnsmasq's only global server is a listener whose service is down,
// 0 when not, -1 when the engine's state cannot be told.
int dns_dnsmasq_points_to_dead_listener();
// 0 nothing to do, 1 repaired, -1 or -2 failed, -3 restored but the dnsmasq
// restart failed. Also repairs a held backup while dnsmasq does not run.
int dns_recover_stale_dnsmasq(const char *label);
