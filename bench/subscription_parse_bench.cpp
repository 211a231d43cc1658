// Subscription bodies through subscription_parse_body: a 10 MiB Clash YAML
// document with room for every proxy (time and peak RSS), and a Base64 body
// of 10,000 links (links per second).
#include <malloc.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <string>

#include "bench/subscription_bodies.h"
#include "core/base64.h"
#include "core/logger.h"
#include "proxy/proxy_config.h"
#include "proxy/subscription_parse.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"

namespace {

void quiet() {
  logger_init();
  logger_set_level(LOG_LEVEL_ERR);
}

// The 10 MiB document with room for `room` proxies (0: every proxy). Besides
// the peak RSS of the process it reports what the parsed records hold on
// the heap (heap in use with the result alive, minus before) and how much
// of that is the fixed size of the records themselves.
void clash_yaml_10mib(benchmark::State &state, size_t room) {
  quiet();
  size_t count = 0;
  std::string doc = clash_document(10 * 1024 * 1024, &count);
  SubscriptionOptions options;
  subscription_options_init(&options);
  options.max_proxies = int32_t(room ? room : count);
  size_t parsed = 0;
  double result_heap = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    SubscriptionResult result;
    int rc = subscription_parse_text(doc.c_str(), &result, &options);
    if (rc != 0) state.SkipWithError("parse failed");
    parsed = result.count();
    result_heap = double(mallinfo2().uordblks - before);
    benchmark::DoNotOptimize(parsed);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["proxies"] = double(parsed);
  state.counters["peak_rss_mib"] = double(usage.ru_maxrss) / 1024.0;
  state.counters["result_heap_mib"] = result_heap / (1024.0 * 1024.0);
  state.counters["records_mib"] = double(parsed * sizeof(ProxyConfig)) / (1024.0 * 1024.0);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

// The pools' own room (100 per URL) first: the peak RSS is the process's
// high-water mark, so the smaller run must come before the larger.
void BM_ClashYaml10MiBDefaultRoom(benchmark::State &state) { clash_yaml_10mib(state, 100); }
BENCHMARK(BM_ClashYaml10MiBDefaultRoom)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ClashYaml10MiB(benchmark::State &state) { clash_yaml_10mib(state, 0); }
BENCHMARK(BM_ClashYaml10MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Base64Links10k(benchmark::State &state) {
  quiet();
  std::string list;
  for (int i = 0; i < 10000; i++) {
    std::string n = std::to_string(i);
    list += i % 2 ? "trojan://secret@t" + n + ".example.com:443?security=tls&sni=t.example.com#Node%20" + n + "\n"
                  : "vless://b831381d-6324-4d53-ad4f-8cda48b30811@v" + n +
                        ".example.com:443?security=tls&type=ws&path=%2Fray&host=cdn.example.com#Node%20" + n + "\n";
  }
  std::string body = base64_encode(list);
  SubscriptionOptions options;
  subscription_options_init(&options);
  options.max_proxies = 10000;
  for (auto _ : state) {
    SubscriptionResult result;
    int rc = subscription_parse_text(body.c_str(), &result, &options);
    if (rc != 0 || result.count() != 10000) state.SkipWithError("parse failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_Base64Links10k)->Unit(benchmark::kMillisecond);

}  // namespace
