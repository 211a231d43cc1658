// The health monitor as the daemon's loop sees it: the health timer and the
// DNS verification watch callbacks, the settings reader, and the flag a
// health run leaves for a deferred DNS-failure classification.
#pragma once

#include <atomic>

struct uloop_timeout;

// Callback of the health timer (armed through health_timer_arm).
void health_timer_cb(uloop_timeout *t);
// Callback of the DNS verification watch.
void health_dns_verification_watch(uloop_timeout *t);
// Reads the health monitor settings of kestrelix.settings.
void health_load_config();
// Set by a health run that deferred a DNS-failure classification; the health
// poll takes and clears it.
extern std::atomic<int> health_dns_failure_deferred;
