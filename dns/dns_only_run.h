// The DNS-only recovery run: repairs just the DNS while the proxy runtime
// otherwise works. DNS recovery chooses a replacement (a dns-main candidate
// or a bootstrap server), only the DNS servers of the live 10-dns.json are
// rewritten, the engine restarts with the otherwise unchanged configuration,
// and the health listeners prove the result; a failed step puts the previous
// file, engine and recovery state back. A broken dnsmasq chain is repaired
// by restarting the local DNS services instead.
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime_state.h"
#include "dns/dns_recovery_causes.h"

// 0 done, 1 a further candidate was selected (request the same causes
// again), 2 nothing more to do now, -1 failed with the previous runtime in
// place, -2 the runtime is unconfirmed (a full rebuild is needed).
int dns_recovery_run_dns_only(uint32_t causes);
// For kind 2 the causes without 0x2 are requested again when any remain.
void dns_recovery_requeue_remaining(uint32_t causes, int kind);

struct dns_return_snapshot {
  bool temporary = false;
  bool has_main = false;
  bool has_bootstrap = false;
  dns_main_return_t main;
  dns_bootstrap_return_t bootstrap;
};
bool dns_return_snapshot_take(dns_return_snapshot *out);
// Outside temporary mode 1; else the kind's record written back (or deleted
// when none existed): 1 or 0.
int dns_return_snapshot_restore(const dns_return_snapshot &snapshot, int kind);
