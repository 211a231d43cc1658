// The start-up readiness gate of an apply: does the router have the network
// it needs to build the runtime (bootstrap DNS, a way to the service API, a
// working DNS chain through the local dnsmasq)? When not, the apply is
// deferred with a counted marker and the daemon's timers retry.
#pragma once

#include "apply/helper_plan.h"
#include "config/config_record.h"

// 0 go on (`post_cutover_dns_validation` tells whether DNS should be
// validated after the cutover), -1 deferred (or interrupted by shutdown).
int config_startup_readiness_gate(const config_record *config, helper_plan *plan, bool *post_cutover_dns_validation);
// What the gate concludes once its probes ran. The DNS gates defer the
// start-up; a missing HTTP transport alone does not: the apply goes on
// degraded, with the transport marked unavailable.
enum class startup_verdict { ready, ready_without_transport, defer_bootstrap_dns, defer_dns_chain };
struct startup_connectivity {
  bool dns_effective = false;       // bootstrap DNS answered, or the bootstrap transport carries DNS
  bool dns_chain_failed = false;    // the chain through the local dnsmasq did not resolve
  bool direct = false;              // the transport preflight chose a direct path
  bool bootstrap_verified = false;  // the bootstrap transport carries the traffic
};
startup_verdict config_startup_readiness_verdict(const startup_connectivity &c);
// Count one more deferral in the marker no_internet and mark start-up deferred.
void config_startup_readiness_defer(helper_plan *plan, const char *reason);
// Set the marker startup_deferred (empty reason for none).
void config_mark_startup_deferred(const char *reason);
// Re-mark start-up deferred when the plan says the start-up was deferred.
void config_startup_deferred_rearm(const helper_plan *plan);

// The DNS probes the gate uses (1 resolved, 0 not); tests install their own.
struct startup_dns_probes {
  int (*bootstrap_server)(const char *type, const char *server);
  int (*local_chain)();
};
void config_startup_install_dns_probes(const startup_dns_probes *probes);
