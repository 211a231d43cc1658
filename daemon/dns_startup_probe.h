// The DNS start-up probe: before the first apply, and while a DNS recovery
// is pending, check that the DNS the engine is configured with resolves at
// all (every download and the engine itself depend on it). With the engine
// running it probes the live DNS chain; otherwise it is one small
// transaction over a table of operations: check (and maybe replace) the DNS
// servers, prove the result with a resolver probe, then keep the change or
// put the owner's DNS back.
#pragma once

#include <cstdint>

struct dns_startup_probe_ops {
  int (*probe_cold)(void *user) = nullptr;
  int (*probe_warm)(void *user) = nullptr;
  // 1 the resolver answers, 0 not.
  int (*resolver_probe)(void *user, int probe_result) = nullptr;
  // 1 restored, 0 unchanged, -1 failed.
  int (*restore)(void *user, int probe_result, int ok) = nullptr;
  void *user = nullptr;
};

struct dns_startup_probe_outcome {
  int32_t probe_result = 0;
  bool ok = false;
  int32_t restore_result = 0;
  bool done = false;
};

// The operations of the daemon: the DNS server check of recovery, the
// resolver probe through a temporary engine listener, the engine backup.
const dns_startup_probe_ops &dns_startup_probe_production_ops();

// Probe results: -3 no working start-up pair on a cold start, -2 a failed
// commit whose roll-back failed too, -1 the check failed or persisting a
// candidate failed, 0 nothing changed, 1 DNS servers were updated, 2 the
// configured pair was verified. The outcome stays all zero on -3 and -2.
void dns_startup_probe_run(bool cold, const dns_startup_probe_ops &ops, dns_startup_probe_outcome *out);

// 1 when the bootstrap DNS of the configured (use_effective false) or the
// effective main DNS answers through a temporary engine listener, else 0.
int daemon_dns_resolver_probe(const char *label, bool use_effective);

// The reload worker's DNS step before a run: `cold` for a cold-start run
// (no initial apply, no manual stop, no engine). Probes the live chain when
// the engine runs, else runs the start-up probe, and queues DNS recovery or
// arms the resolver guard by what it finds.
void reload_worker_dns_startup_probe(bool cold);
