// The DNS benchmark job, its ranking and result form (see dns_benchmark.h).
#include "dns/dns_benchmark.h"

#include <algorithm>
#include <cstring>

#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "core/worker_thread.h"
#include "dns/dns_catalog.h"
#include "dns/dns_client.h"
#include "dns/dns_effective.h"
#include "dns/dns_endpoints.h"
#include "dns/dns_probe_config.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_temp_singbox.h"

namespace {

constexpr const char *kModule = "dns_benchmark";
constexpr const char *kWorkDir = "/tmp/kestrelix/dns-benchmark";
constexpr const char *kCurrentTag = "dns-benchmark-current-bootstrap";
constexpr int kQueryTimeoutMs = 2000;
constexpr size_t kMaxCandidates = 320;
std::atomic<uint64_t> g_report_counter{0};

bool cancelled(const dns_benchmark_progress *p) {
  return !p || (p->cancel && p->cancel->load()) || (p->shutting_down && p->shutting_down->load());
}

void set_error(dns_benchmark_error *error, const char *code, const char *message) {
  if (error) *error = {code, message};
}

// The first test host that answers through the listener.
bool any_host_answers(int port, const std::vector<std::string> &hosts, const dns_benchmark_progress *progress) {
  char answer[16];
  for (const std::string &host : hosts) {
    if (cancelled(progress)) return false;
    if (dns_udp_query(host.c_str(), DNS_BENCHMARK_LISTEN, port, 1, answer, sizeof answer, kQueryTimeoutMs) == 0 &&
        answer[0])
      return true;
  }
  return false;
}

void write_report_id(dns_benchmark_report *report) {
  char id[64];
  snprintf(id, sizeof id, "%lld-%llu", static_cast<long long>(env_wall_time()),
           static_cast<unsigned long long>(g_report_counter.fetch_add(1) + 1));
  report->report_id = id;
}

struct temp_engine_guard {
  dns_temp_singbox engine;
  const dns_benchmark_progress *progress;
  ~temp_engine_guard() {
    if (engine.pid > 0 || !engine.work_dir.empty()) dns_temp_singbox_cleanup(&engine);
    if (progress && progress->pid) progress->pid->store(-1);
  }
};

}  // namespace

int dns_candidate_needs_resolver(const dns_candidate &candidate) {
  char host[DNS_ENDPOINT_HOST_SIZE], path[DNS_ENDPOINT_PATH_SIZE];
  int port = 0;
  if (!dns_server_parse_endpoint(candidate.type, candidate.server, host, &port, path, 0, DNS_CATALOG_ROLE_MAIN))
    return 0;
  return is_valid_ipv4(host) || is_valid_ipv6(host) ? 0 : 1;
}

json_ptr dns_benchmark_build_config(const dns_candidate *candidates, size_t count, const char *current_type,
                                    const char *current_server, const char *resolver_tag, std::vector<int> &ports) {
  ports.clear();
  const bool current = current_type && *current_type && current_server && *current_server;
  if (count > kMaxCandidates || (!current && count == 0) || (count > 0 && !candidates)) return nullptr;
  const std::string default_tag = current ? kCurrentTag : candidates[0].tag;
  const char *resolver = resolver_tag && *resolver_tag ? resolver_tag : nullptr;
  dns_probe_config config = dns_probe_config_init(default_tag, resolver ? resolver : default_tag);
  if (current) {
    if (!dns_probe_add_listener(config, DNS_CATALOG_ROLE_BOOTSTRAP, current_type, current_server, kCurrentTag, nullptr,
                                std::string(kCurrentTag) + "-in", DNS_BENCHMARK_LISTEN,
                                DNS_BENCHMARK_CURRENT_BOOTSTRAP_PORT))
      return nullptr;
    ports.push_back(DNS_BENCHMARK_CURRENT_BOOTSTRAP_PORT);
  }
  for (int role : {1, 0}) {
    for (size_t i = 0; i < count; ++i) {
      const dns_candidate &c = candidates[i];
      if (static_cast<int>(c.role) != role) continue;
      const char *domain_resolver = nullptr;
      if (role == 0 && dns_candidate_needs_resolver(c)) {
        if (!resolver) return nullptr;
        domain_resolver = resolver;
      }
      if (!dns_probe_add_listener(config, role == 0 ? DNS_CATALOG_ROLE_MAIN : DNS_CATALOG_ROLE_BOOTSTRAP, c.type,
                                  c.server, c.tag, domain_resolver, c.probe_tag, DNS_BENCHMARK_LISTEN,
                                  static_cast<int>(c.probe_port)))
        return nullptr;
      ports.push_back(static_cast<int>(c.probe_port));
    }
  }
  return dns_probe_config_finish(config);
}

int dns_benchmark_measure(const dns_candidate *candidates, dns_benchmark_result *results, size_t count,
                          const std::vector<std::string> &hosts, const dns_benchmark_progress *progress) {
  const int parallelism = kx_uci_get_int_logged("settings", "dns_benchmark_parallelism", 8, 1, 100, kModule);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= count || cancelled(progress)) return;
      const dns_candidate &c = candidates[i];
      dns_benchmark_result &r = results[i];
      r = dns_benchmark_result{};
      r.type = c.type;
      r.server = c.server;
      r.total_requests = hosts.size();
      r.index = i;
      double sum = 0;
      size_t tried = 0;
      for (const std::string &host : hosts) {
        if (cancelled(progress)) break;
        char answer[16];
        const int64_t t0 = env_monotonic_ms();
        if (dns_udp_query(host.c_str(), DNS_BENCHMARK_LISTEN, static_cast<int>(c.probe_port), 1, answer,
                          sizeof answer, kQueryTimeoutMs) == 0 &&
            answer[0]) {
          ++r.successful_requests;
          sum += static_cast<double>(env_monotonic_ms() - t0);
        }
        ++tried;
      }
      if (tried == hosts.size()) {
        if (r.successful_requests > 0) r.average_latency_ms = sum / static_cast<double>(r.successful_requests);
        logger_log(LOG_LEVEL_DEBUG, kModule, "%s DNS candidate %s/%s: %zu/%zu successful, average %.1f ms",
                   c.role == 0 ? "Main" : "Bootstrap", c.type, c.server, static_cast<size_t>(r.successful_requests),
                   hosts.size(), r.average_latency_ms.value_or(0.0));
      }
      r.index = i;
      if (!cancelled(progress) && progress && progress->completed) progress->completed->fetch_add(1);
    }
  };
  std::vector<joinable_thread> threads;
  const size_t wanted = std::min(count, static_cast<size_t>(parallelism));
  for (size_t t = 0; t < wanted; ++t) {
    joinable_thread &thread = threads.emplace_back();
    if (const int rc = thread.start(worker); rc != 0) {
      threads.pop_back();
      logger_log(LOG_LEVEL_WARN, kModule, "Failed to create DNS benchmark measurement thread: %s", strerror(rc));
    }
  }
  if (threads.empty() && count > 0) worker();
  for (joinable_thread &t : threads) t.join();
  logger_log(LOG_LEVEL_INFO, kModule, "DNS benchmark measurements completed with %zu worker thread(s)",
             threads.empty() && count > 0 ? size_t{1} : threads.size());
  return cancelled(progress) ? 1 : 0;
}

int dns_benchmark_run(const dns_benchmark_progress *progress, dns_benchmark_report *report,
                      dns_benchmark_error *error) {
  const int64_t start = env_monotonic_ms();
  if (!report) return -1;
  *report = dns_benchmark_report{};
  if (error) *error = {};
  std::vector<dns_candidate> candidates(kMaxCandidates), bootstrap(DNS_CANDIDATE_MAX);
  size_t main_count = 0, bootstrap_count = 0;
  if (dns_catalog_candidates(0, candidates.data(), &main_count) != 0 ||
      dns_catalog_candidates(1, bootstrap.data(), &bootstrap_count) != 0) {
    set_error(error, "catalog_error", "Failed to read DNS candidate catalogs");
    return -1;
  }
  std::copy_n(bootstrap.begin(), bootstrap_count, candidates.begin() + static_cast<long>(main_count));
  const size_t count = main_count + bootstrap_count;
  candidates.resize(count);
  for (size_t i = 0; i < count; ++i) candidates[i].probe_port = DNS_BENCHMARK_PORT_BASE + static_cast<uint32_t>(i);
  if (progress && progress->total) progress->total->store(count);
  if (progress && progress->completed) progress->completed->store(0);
  if (count == 0) {
    write_report_id(report);
    report->duration_ms = env_monotonic_ms() - start;
    return 0;
  }
  std::vector<std::string> hosts;
  if (dns_probe_host_pool_load(hosts) == 0) {
    set_error(error, "probe_hosts_unavailable", "No DNS benchmark host is available");
    return -1;
  }
  bool needs_resolver = false;
  for (size_t i = 0; i < main_count; ++i) needs_resolver = needs_resolver || dns_candidate_needs_resolver(candidates[i]);
  dns_candidate current;
  if (needs_resolver) {
    char type[16], server[256];
    if (!dns_effective_bootstrap(type, server, sizeof server) || !dns_candidate_single(&current, 1, type, server)) {
      set_error(error, "bootstrap_invalid",
                "The configured Bootstrap DNS is invalid. Fix it before running the benchmark.");
      return -1;
    }
  }
  std::vector<int> ports;
  json_ptr config = dns_benchmark_build_config(candidates.data(), count, needs_resolver ? current.type : nullptr,
                                               needs_resolver ? current.server : nullptr,
                                               needs_resolver ? kCurrentTag : nullptr, ports);
  if (!config) {
    set_error(error, "config_error", "Failed to build DNS benchmark configuration");
    return -1;
  }
  if (cancelled(progress)) return 1;
  logger_log(LOG_LEVEL_INFO, kModule, "Starting DNS benchmark: main=%zu bootstrap=%zu", main_count, bootstrap_count);
  temp_engine_guard guard{{}, progress};
  const std::string dir = env_path(kWorkDir);
  if (dns_temp_singbox_start(&guard.engine, config.get(), dir.c_str(), DNS_BENCHMARK_LISTEN, ports.data(),
                             ports.size(), "160MiB", progress ? progress->pid : nullptr) != 0) {
    if (cancelled(progress)) return 1;
    set_error(error, "process_start_failed", "DNS benchmark sing-box could not be started");
    return -1;
  }
  if (needs_resolver && !any_host_answers(DNS_BENCHMARK_CURRENT_BOOTSTRAP_PORT, hosts, progress)) {
    if (cancelled(progress)) return 1;
    set_error(error, "bootstrap_unavailable",
              "The configured Bootstrap DNS does not answer. Fix it before running the benchmark.");
    return -1;
  }
  std::vector<dns_benchmark_result> results(count);
  if (dns_benchmark_measure(candidates.data(), results.data(), count, hosts, progress) != 0) return 1;
  report->main_results.assign(results.begin(), results.begin() + static_cast<long>(main_count));
  report->bootstrap_results.assign(results.begin() + static_cast<long>(main_count), results.end());
  for (size_t i = 0; i < report->bootstrap_results.size(); ++i) report->bootstrap_results[i].index = i;
  dns_benchmark_rank(report->main_results);
  dns_benchmark_rank(report->bootstrap_results);
  report->recommended_main = dns_benchmark_pick_best(report->main_results, false);
  report->recommended_bootstrap = dns_benchmark_pick_best(report->bootstrap_results, true);
  write_report_id(report);
  report->duration_ms = env_monotonic_ms() - start;
  auto text = [](const std::optional<dns_benchmark_pick> &p, bool type) {
    return p ? (type ? p->type : p->server) : std::string("none");
  };
  logger_log(LOG_LEVEL_INFO, kModule, "DNS benchmark completed: recommended main=%s/%s bootstrap=%s/%s",
             text(report->recommended_main, true).c_str(), text(report->recommended_main, false).c_str(),
             text(report->recommended_bootstrap, true).c_str(), text(report->recommended_bootstrap, false).c_str());
  return 0;
}

int dns_benchmark_pair_run(const dns_benchmark_progress *progress, const dns_benchmark_pick &main,
                           const dns_benchmark_pick &bootstrap, dns_benchmark_pair_result *result,
                           dns_benchmark_error *error) {
  if (!result) return -1;
  *result = dns_benchmark_pair_result{main, bootstrap, false, {}};
  if (error) *error = {};
  dns_candidate pair[2];
  // The bootstrap setting takes an IPv4 address with an optional port only.
  if (!dns_parse_ipv4_server(bootstrap.server.c_str(), nullptr, 0, nullptr) ||
      !dns_candidate_single(&pair[0], 0, main.type.c_str(), main.server.c_str()) ||
      !dns_candidate_single(&pair[1], 1, bootstrap.type.c_str(), bootstrap.server.c_str())) {
    set_error(error, "invalid_pair", "The selected DNS pair is invalid");
    return -1;
  }
  pair[0].probe_port = DNS_BENCHMARK_PORT_BASE;
  pair[1].probe_port = DNS_BENCHMARK_PORT_BASE + 1;
  if (progress && progress->total) progress->total->store(2);
  if (progress && progress->completed) progress->completed->store(0);
  std::vector<std::string> hosts;
  if (dns_probe_host_pool_load(hosts) == 0) {
    set_error(error, "probe_hosts_unavailable", "No DNS benchmark host is available");
    return -1;
  }
  std::vector<int> ports;
  json_ptr config = dns_benchmark_build_config(pair, 2, nullptr, nullptr, pair[1].tag, ports);
  if (!config) {
    set_error(error, "config_error", "Failed to build selected DNS pair configuration");
    return -1;
  }
  if (cancelled(progress)) return 1;
  logger_log(LOG_LEVEL_INFO, kModule, "Testing selected DNS pair: main=%s/%s bootstrap=%s/%s", main.type.c_str(),
             main.server.c_str(), bootstrap.type.c_str(), bootstrap.server.c_str());
  temp_engine_guard guard{{}, progress};
  const std::string dir = env_path(kWorkDir);
  if (dns_temp_singbox_start(&guard.engine, config.get(), dir.c_str(), DNS_BENCHMARK_LISTEN, ports.data(),
                             ports.size(), "160MiB", progress ? progress->pid : nullptr) != 0) {
    if (cancelled(progress)) return 1;
    set_error(error, "process_start_failed", "Selected DNS pair sing-box could not be started");
    return -1;
  }
  dns_benchmark_result results[2];
  if (dns_benchmark_measure(pair, results, 2, hosts, progress) != 0) return 1;
  result->success = results[0].successful_requests > 0 && results[1].successful_requests > 0;
  if (!result->success) result->error_message = "The selected DNS pair failed the end-to-end test";
  logger_log(LOG_LEVEL_INFO, kModule, "Selected DNS pair test %s", result->success ? "passed" : "failed");
  return 0;
}

bool dns_benchmark_result_compare(const dns_benchmark_result &a, const dns_benchmark_result &b) {
  if (a.successful_requests != b.successful_requests) return a.successful_requests > b.successful_requests;
  if (a.successful_requests > 0) {
    const double la = a.average_latency_ms.value_or(0), lb = b.average_latency_ms.value_or(0);
    if (la != lb) return la < lb;
  }
  return a.index < b.index;
}

void dns_benchmark_rank(std::vector<dns_benchmark_result> &results) {
  std::sort(results.begin(), results.end(), dns_benchmark_result_compare);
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
