// Temporary DNS recovery's way back to the owner's configured profile. While
// a fallback is in force (return records in the runtime state, UCI
// untouched) the configured servers are probed through isolated listeners;
// once they answer, the return run rewrites only the live DNS split file,
// hot-reloads the engine, verifies DNS and drops the records. An owner's
// edit of the DNS options meanwhile cancels the return.
#pragma once

#include "core/runtime_state.h"

// Probes the original profile and queues the return (cause 0x400) when it
// works.
void dns_recovery_process_return();
// 1 when every present record's original pair is still the configured one.
int dns_return_matches_config(const dns_main_return_t *main_rec, bool main_present,
                              const dns_bootstrap_return_t *bootstrap_rec, bool bootstrap_present);
// Stamps the present records (phase, now, probe result) with compare-and-set
// against the given values; 1 when written.
int dns_return_set_phase(dns_main_return_t *main_rec, bool main_present, dns_bootstrap_return_t *bootstrap_rec,
                         bool bootstrap_present, const char *phase, const char *result);
// The live document with the original servers restored into the staged
// path; 0 or -1.
int dns_return_build_document(const char *live_path, const char *staged_path, bool main_present,
                              bool bootstrap_present);
// The "listen_port" of the single "tproxy-in" inbound of the live
// 20-inbounds.json; 1 when exactly one exists with a port of 1..65535.
int dns_live_tproxy_port(int *port);
// The return run (DNS recovery cause 0x400; the caller holds the config
// apply lock): 0 returned or cancelled, -1 failed with the fallback still
// active, -2 the runtime is unconfirmed (full rebuild).
int dns_recovery_return_run();
