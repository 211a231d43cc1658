// Checking DNS servers and bootstrap DNS recovery. An encrypted main DNS
// names its server by host name and the engine resolves it through the
// bootstrap, a plain resolver given by address: when the bootstrap fails,
// nothing resolves. At start-up the configured pair is checked in the
// temporary probe engine (cold); at run time the running bootstrap is probed
// and replaced by a working candidate through the live engine's listeners
// (warm). A replacement goes into UCI (permanent) or the bootstrap return
// record (temporary); when none works the background retry of
// dns_bootstrap_retry.h is armed.
#pragma once

#include <cstddef>

#include "dns/dns_candidates.h"

// -3 start-up: no working pair for an encrypted main, -2 a rollback failed,
// -1 failure, 0 nothing changed, 1 UCI or the temporary record changed
// (reload needed), 2 the configured pair works again.
int dns_recovery_check_servers(int cold);

// A working bootstrap for the main DNS: type (16), server (128) and whether
// it is the configured pair; 1 or 0.
int dns_startup_bootstrap_select(const char *main_type, const char *main_server, char *type, char *server,
                                 bool *configured);
// Cold start: a working plain main DNS, type (16) and server (256); 1 or 0.
int dns_startup_plain_main_select(const char *main_type, const char *main_server, char *type, char *server);

struct dns_candidate_probe_ops {
  int (*start)(void *ctx, const char *type, const char *server, const dns_candidate *candidates, size_t count);
  int (*probe)(void *ctx, int port);  // 1 answered
  void (*stop)(void *ctx);
  void *ctx;
};
int dns_bootstrap_candidates_probe(const char *type, const char *server, const dns_candidate *candidates, size_t count,
                                   char *out_type, char *out_server, size_t out_size, int *checked,
                                   const dns_candidate_probe_ops &ops);
int dns_candidates_find(const dns_candidate *candidates, size_t count, const char *type, const char *server);
void dns_last_good_bootstrap_remember(const char *type, const char *server);
