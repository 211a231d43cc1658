// When the health worker runs: the health timer (periodic runs, the
// post-reload check, on demand) and the DNS-verification watch that wakes it
// for a pending DNS verification. Both run on the loop thread and only start
// the worker; the health poll joins it.
#pragma once

struct uloop_timeout;

void health_timer_cb(uloop_timeout *t);
void health_dns_verification_watch(uloop_timeout *t);
// The poll of the health slot (1000 ms): joins a finished worker and arms
// the next run.
void health_poll_cb(uloop_timeout *t);
// A curl-triggered DNS verification request cannot be acted on while the
// configuration is invalid: the watch drops the request and leaves the
// config-invalid marker in place. true when it dropped one.
bool health_consume_dns_verification_marker();
// Installs the health worker's hooks into the layers that answer them.
void health_install_daemon_hooks();
