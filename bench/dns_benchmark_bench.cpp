// The DNS benchmark job on 32 DoT/DoH candidates served by local responders
// with latencies 10, 20, ..., 320 ms, 3 test hosts, parallelism 8: wall time
// of the whole run (counter "ideal_ms" = 3 x sum of latencies / 8, and
// "schedule_ms" the best the catalog order allows with no overhead), the
// temporary engine's start ("engine_start_ms"), and whether the ranking equals
// the latency order ("ranking_matches", "max_displacement" in positions). Run it in the router sandbox
// (tests/sandbox/run), with the sing-box stand-in on PATH.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/uci_access.h"
#include "dns/dns_benchmark.h"
#include "dns/dns_catalog.h"
#include "dns/dns_temp_singbox.h"
#include "http_test_env.h"

namespace {

constexpr int kCandidates = 32;

struct fixture {
  http_test::test_pki pki;
  std::vector<http_test::peer> peers;
  http_test::peer bootstrap;
  std::string root;
  std::optional<env_fake_scope> env;
  std::vector<std::string> expected;  // latency order
  bool ok = false;

  fixture() {
    if (!http_test::isolate()) return;
    std::vector<std::string> names;
    for (int i = 0; i < kCandidates; ++i) names.push_back("r" + std::to_string(i) + ".test");
    pki = http_test::make_pki_and_trust(names);
    if (!pki.ok) return;
    auto maps = [&](std::vector<std::string> &args) {
      for (const char *h : {"a.test", "b.test", "c.test"}) args.insert(args.end(), {"--map", std::string(h) + "=203.0.113.1"});
      for (const std::string &n : names) args.insert(args.end(), {"--map", n + "=127.0.0.1"});
    };
    std::vector<std::string> bargs = {"dnsx", "--transport", "udp"};
    maps(bargs);
    bootstrap = http_test::peer::start(bargs);
    std::string servers, dot, doh;
    // Written slowest first, so the catalog's own order is not the answer.
    for (int i = kCandidates - 1; i >= 0; --i) {
      const bool is_doh = i % 2 == 1;
      std::vector<std::string> args = {"dnsx", "--transport", is_doh ? "doh" : "dot", "--latency-ms",
                                       std::to_string(10 * (i + 1)), "--cert", pki.server_cert, "--key",
                                       pki.server_key};
      maps(args);
      peers.push_back(http_test::peer::start(args));
      if (!peers.back().ok()) return;
      const std::string &n = names[static_cast<size_t>(i)];
      const char *type = is_doh ? "doh" : "dot";
      servers += std::string(servers.empty() ? "" : ",") + R"j({"value":")j" + n + R"j(","label":")j" + n +
                 R"j(","protocols":[")j" + type + R"j("],"endpoints":{")j" + type + R"j(":{"host":")j" + n +
                 R"j(","port":)j" + std::to_string(peers.back().port()) + (is_doh ? R"j(,"path":"/dns-query")j" : "") +
                 "}}}";
      (is_doh ? doh : dot) += std::string((is_doh ? doh : dot).empty() ? "" : ",") + "\"" + n + "\"";
    }
    for (const std::string &n : names) expected.push_back(n);
    root = http_test::temp_dir();
    for (const char *d : {"etc/kestrelix", "etc/config", "tmp/.uci", "tmp/kestrelix"})
      std::filesystem::create_directories(root + "/" + d);
    file_write_atomic((root + "/etc/kestrelix/dns-main.json").c_str(),
                      R"j({"version":1,"servers":[)j" + servers + R"j(],"recovery":{"dot":[)j" + dot + R"j(],"doh":[)j" +
                          doh + "]}}",
                      0644);
    file_write_atomic((root + "/etc/kestrelix/dns-bootstrap.json").c_str(),
                      R"j({"version":1,"servers":[{"value":"127.0.0.1","label":"L","protocols":["udp"]}],"recovery":{}})j",
                      0644);
    file_write_atomic((root + "/etc/config/kestrelix").c_str(),
                      "config settings 'settings'\n\toption health_dns_test_host 'a.test b.test c.test'\n"
                      "\toption dns_benchmark_parallelism '8'\n\toption timeout_dns_bootstrap_probe_start '5'\n"
                      "config engine 'engine'\n\toption bootstrap_dns_type 'udp'\n\toption bootstrap_dns_server "
                      "'127.0.0.1:" + std::to_string(bootstrap.port()) + "'\n",
                      0644);
    env.emplace(root);
    ok = bootstrap.ok();
  }
};

void BM_DnsBenchmarkRun(benchmark::State &state) {
  static fixture f;
  if (!f.ok) {
    state.SkipWithError("set-up failed (run in the router sandbox)");
    return;
  }
  double sum_latency = 0;
  for (int i = 0; i < kCandidates; ++i) sum_latency += 10.0 * (i + 1);
  for (auto _ : state) {
    // The engine's start alone, with the benchmark's own configuration.
    std::vector<dns_candidate> candidates(DNS_CANDIDATE_MAX);
    size_t n = 0;
    dns_catalog_candidates(0, candidates.data(), &n);
    for (size_t i = 0; i < n; ++i) candidates[i].probe_port = DNS_BENCHMARK_PORT_BASE + static_cast<uint32_t>(i);
    // The wall time of the measurement with no overhead at all: 8 workers
    // taking the candidates in catalog order, each busy 3 x its latency.
    // Above "ideal_ms" whenever that order cannot be packed perfectly.
    std::vector<double> workers(8, 0.0);
    for (size_t i = 0; i < n; ++i) {
      const int k = atoi(candidates[i].server + 1);  // "r<k>.test"
      *std::min_element(workers.begin(), workers.end()) += 3.0 * 10.0 * (k + 1);
    }
    state.counters["schedule_ms"] = *std::max_element(workers.begin(), workers.end());
    char type[16] = "udp";
    std::string server = "127.0.0.1:" + std::to_string(f.bootstrap.port());
    std::vector<int> ports;
    json_ptr config = dns_benchmark_build_config(candidates.data(), n, type, server.c_str(),
                                                 "dns-benchmark-current-bootstrap", ports);
    dns_temp_singbox engine;
    const int64_t t0 = env_monotonic_ms();
    int rc = dns_temp_singbox_start(&engine, config.get(), env_path("/tmp/kestrelix/dns-benchmark").c_str(),
                                    DNS_BENCHMARK_LISTEN, ports.data(), ports.size(), nullptr, nullptr);
    const int64_t start_ms = env_monotonic_ms() - t0;
    dns_temp_singbox_cleanup(&engine);
    if (rc != 0) {
      state.SkipWithError("the temporary engine did not start");
      return;
    }

    std::atomic<bool> cancel{false}, down{false};
    std::atomic<uint64_t> done{0}, total{0};
    std::atomic<pid_t> pid{-1};
    dns_benchmark_progress progress{&cancel, &done, &total, &pid, &down};
    dns_benchmark_report report;
    dns_benchmark_error error;
    const int64_t r0 = env_monotonic_ms();
    rc = dns_benchmark_run(&progress, &report, &error);
    const int64_t run_ms = env_monotonic_ms() - r0;
    if (rc != 0) {
      state.SkipWithError(("benchmark failed: " + error.code).c_str());
      return;
    }
    std::vector<std::string> order;
    for (const dns_benchmark_result &r : report.main_results) order.push_back(r.server);
    // How far each server landed from its latency rank (0 everywhere when
    // the ranking equals the latency order).
    size_t max_displacement = 0;
    for (size_t k = 0; k < order.size(); ++k)
      for (size_t e = 0; e < f.expected.size(); ++e)
        if (order[k] == f.expected[e]) max_displacement = std::max(max_displacement, k > e ? k - e : e - k);
    state.counters["ranking_matches"] = order == f.expected ? 1 : 0;
    state.counters["max_displacement"] = static_cast<double>(max_displacement);
    state.SetIterationTime(static_cast<double>(run_ms) / 1000.0);
    state.counters["engine_start_ms"] = static_cast<double>(start_ms);
    state.counters["run_ms"] = static_cast<double>(run_ms);
    state.counters["ideal_ms"] = 3.0 * sum_latency / 8.0;
  }
}
BENCHMARK(BM_DnsBenchmarkRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
