// Probes a batch of outbound endpoints in one bounded pass: block targets
// answer by definition, VPN targets by their interface state, proxy targets
// by a TCP connect; host names resolve on short-lived threads in parallel and
// every connect is watched together under one batch deadline.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/outbound_probe_target.h"

constexpr int OUTBOUND_PROBE_BUDGET_MS = 3000;
constexpr int OUTBOUND_PROBE_POLL_SLICE_MS = 250;
constexpr int OUTBOUND_PROBE_ADDRESS_MS = 1000;
constexpr int OUTBOUND_PROBE_MAX_NAMES = 48;
constexpr int OUTBOUND_PROBE_MAX_ADDRS = 8;
constexpr int OUTBOUND_PROBE_RESOLVE_MS = 3000;
constexpr int OUTBOUND_PROBE_MAX_THREADS = 48;

// The resolver the threads call: numeric addresses of the name in resolver
// order. None: getaddrinfo.
using outbound_probe_resolver_fn = std::vector<std::string> (*)(const std::string &name);

// Probes every target and fills reachable and latency; all sockets are
// closed and all address lists freed on return.
void outbound_probe_run_all(outbound_probe_target *const *targets, size_t count,
                            outbound_probe_resolver_fn resolver = nullptr);
// Fills the address lists of the proxy targets. A name that found no free
// resolver thread leaves its targets "not probed".
void outbound_probe_resolve_endpoints(outbound_probe_target *const *targets, size_t count,
                                      outbound_probe_resolver_fn resolver = nullptr);
// 1 connected at once, 0 in progress (socket held), -1 no address left.
int outbound_probe_connect_next(outbound_probe_target *target);
// 1 when the text is a numeric address and was appended with the port.
int outbound_probe_target_add_address(outbound_probe_target *target, const char *text);

// Resolver threads started and not yet finished (process-wide).
int outbound_probe_resolver_threads();
