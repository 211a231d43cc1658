// The DNS benchmark's ranking and result form (see dns_benchmark.h). The job
// itself is not part of this build yet: none can be running.
#include "dns/dns_benchmark.h"

#include <algorithm>

#include "core/dns_servers.h"
#include "core/unavailable.h"

bool dns_benchmark_result_compare(const dns_benchmark_result &a, const dns_benchmark_result &b) {
  if (a.successful_requests != b.successful_requests) return a.successful_requests > b.successful_requests;
  if (a.successful_requests > 0) {
    const double la = a.average_latency_ms.value_or(0), lb = b.average_latency_ms.value_or(0);
    if (la != lb) return la < lb;
  }
  return a.index < b.index;
}

void dns_benchmark_rank(std::vector<dns_benchmark_result> &results) {
  std::stable_sort(results.begin(), results.end(), dns_benchmark_result_compare);
}

std::optional<dns_benchmark_pick> dns_benchmark_pick_best(const std::vector<dns_benchmark_result> &results,
                                                          bool bootstrap) {
  const dns_benchmark_result *best = nullptr;
  for (const dns_benchmark_result &r : results) {
    if (r.successful_requests == 0) continue;
    if (bootstrap && !dns_parse_ipv4_server(r.server.c_str(), nullptr, 0, nullptr)) continue;
    if (!best || dns_benchmark_result_compare(r, *best)) best = &r;
  }
  if (!best) return std::nullopt;
  return dns_benchmark_pick{best->type, best->server};
}

json_ptr dns_benchmark_result_json(const dns_benchmark_result &r) {
  json_ptr o(json_object_new_object());
  if (!o) return nullptr;
  json_object_object_add(o.get(), "type", json_object_new_string(r.type.c_str()));
  json_object_object_add(o.get(), "server", json_object_new_string(r.server.c_str()));
  json_object_object_add(o.get(), "successful_requests", json_object_new_int64(static_cast<int64_t>(r.successful_requests)));
  json_object_object_add(o.get(), "total_requests", json_object_new_int64(static_cast<int64_t>(r.total_requests)));
  json_object_object_add(o.get(), "average_latency_ms",
                         r.successful_requests > 0 && r.average_latency_ms
                             ? json_object_new_double(*r.average_latency_ms)
                             : nullptr);
  const char *status = r.successful_requests == 0                    ? "failed"
                       : r.successful_requests == r.total_requests ? "working"
                                                                     : "partial";
  json_object_object_add(o.get(), "status", json_object_new_string(status));
  return o;
}

int dns_benchmark_is_running() {
  feature_unavailable("dns_benchmark", "the DNS benchmark");
  return 0;
}

void dns_benchmark_stop() { feature_unavailable("dns_benchmark", "the DNS benchmark"); }
