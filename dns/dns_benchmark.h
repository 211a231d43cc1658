// The DNS benchmark: the ranking of measured candidates and their report
// form; and, as the daemon's loop sees it, whether one runs and its stop at
// shutdown. The job itself (temporary engine, measurement threads) is not
// part of this build yet.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// 1 while a benchmark or pair test runs.
int dns_benchmark_is_running();
// Shutdown: stops a running benchmark (kills its temporary sing-box, joins
// its thread) and closes its self-pipe.
void dns_benchmark_stop();
