// The DNS benchmark: every catalog candidate gets its own DNS listener on
// 127.0.0.54 in a temporary sing-box and is asked for the test hosts by
// parallel measurement threads; the results are ranked into a report with a
// recommended main and bootstrap server. The pair test measures one chosen
// main server resolved through one chosen bootstrap server. The controller
// that runs jobs for the bus lives with the bus methods (daemon).
#pragma once

#include <json-c/json.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dns/dns_candidates.h"
#include "platform/json_ptr.h"

// One measured candidate.
struct dns_benchmark_result {
  std::string type;
  std::string server;
  uint64_t successful_requests = 0;
  uint64_t total_requests = 0;
  std::optional<double> average_latency_ms;  // set when some request succeeded and every host was tried
  uint64_t index = 0;                        // position in its candidate list
};

struct dns_benchmark_pick {
  std::string type;
  std::string server;
};

// The ranking: more successes first; among equal counts above zero the lower
// average first; then the lower index. True when a ranks before b.
bool dns_benchmark_result_compare(const dns_benchmark_result &a, const dns_benchmark_result &b);
void dns_benchmark_rank(std::vector<dns_benchmark_result> &results);
// The best result with at least one success; with `bootstrap` only servers
// that are an IPv4 address with an optional port qualify (what the bootstrap
// DNS setting accepts). Nothing when none qualifies.
std::optional<dns_benchmark_pick> dns_benchmark_pick_best(const std::vector<dns_benchmark_result> &results,
                                                          bool bootstrap);
// {"type","server","successful_requests","total_requests","average_latency_ms"
// (null without a success),"status" ("failed", "working" or "partial")}.
json_ptr dns_benchmark_result_json(const dns_benchmark_result &result);

// What a running job shares with its controller; the job counts as cancelled
// without a context, with the cancel flag set or while the daemon shuts down.
struct dns_benchmark_progress {
  std::atomic<bool> *cancel = nullptr;
  std::atomic<uint64_t> *completed = nullptr;
  std::atomic<uint64_t> *total = nullptr;
  std::atomic<pid_t> *pid = nullptr;
  const std::atomic<bool> *shutting_down = nullptr;
};

struct dns_benchmark_report {
  std::string report_id;
  std::vector<dns_benchmark_result> main_results, bootstrap_results;  // in ranking order
  std::optional<dns_benchmark_pick> recommended_main, recommended_bootstrap;
  int64_t duration_ms = 0;
};

struct dns_benchmark_error {
  std::string code, message;
};

struct dns_benchmark_pair_result {
  dns_benchmark_pick main, bootstrap;
  bool success = false;
  std::string error_message;
};

constexpr const char *DNS_BENCHMARK_LISTEN = "127.0.0.54";
constexpr uint32_t DNS_BENCHMARK_PORT_BASE = 11500;
constexpr int DNS_BENCHMARK_CURRENT_BOOTSTRAP_PORT = 11820;

// 1 when the candidate's host (main catalog) is neither an IPv4 nor an IPv6 literal.
int dns_candidate_needs_resolver(const dns_candidate &candidate);
// The temporary configuration: a listener per candidate (bootstrap ones
// first), a current bootstrap listener when its type and server are given,
// the resolver tag for main candidates that need one. The listener ports in
// order into `ports`; none on refusal.
json_ptr dns_benchmark_build_config(const dns_candidate *candidates, size_t count, const char *current_type,
                                    const char *current_server, const char *resolver_tag, std::vector<int> &ports);
// Measures the candidates through their probe ports; 1 when cancelled, else 0.
int dns_benchmark_measure(const dns_candidate *candidates, dns_benchmark_result *results, size_t count,
                          const std::vector<std::string> &hosts, const dns_benchmark_progress *progress);
// The benchmark; 0 completed, 1 cancelled, -1 failed (error set).
int dns_benchmark_run(const dns_benchmark_progress *progress, dns_benchmark_report *report,
                      dns_benchmark_error *error);
// The pair test; 0 completed (passed or not), 1 cancelled, -1 failed.
int dns_benchmark_pair_run(const dns_benchmark_progress *progress, const dns_benchmark_pick &main,
                           const dns_benchmark_pick &bootstrap, dns_benchmark_pair_result *result,
                           dns_benchmark_error *error);
