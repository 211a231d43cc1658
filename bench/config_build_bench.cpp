// The whole sing-box configuration build at the size of a large router: 64
// subscription sections of 50 mixed proxies each. The cold pass proves every
// outbound with the sing-box stand-in (one run per distinct outbound text,
// reported as a counter, with its time); the timed passes run with the validated-config
// cache warm (the target is under 200 ms per build). Peak RSS and the build
// thread's CPU time and context switches per build are reported.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_usage.h"
#include "config/apply_build.h"
#include "config/section_pools.h"
#include "core/environment.h"
#include "proxy/link_parser.h"
#include "singbox/config_build.h"

namespace {

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string link(int section, int i) {
  const std::string host = "n" + std::to_string(section) + "-" + std::to_string(i) + ".example.com";
  const std::string name = "#node-" + std::to_string(i);
  switch (i % 4) {
    case 0:
      return "vless://" + kUuid + "@" + host + ":443?security=tls&sni=" + host + "&type=ws&path=%2Fws" + name;
    case 1:
      return "trojan://pw" + std::to_string(i) + "@" + host + ":443?sni=" + host + name;
    case 2:
      return "hysteria2://pw" + std::to_string(i) + "@" + host + ":443?sni=" + host + name;
    default:
      return "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@" + host + ":8388" + name;
  }
}

// The configuration, with each section's pool in `build` (sized here).
config_record_ptr large_router(apply_build &build) {
  config_record_ptr config(new config_record{});
  config->dns.dns_type = std::string("udp");
  config->dns.dns_server = std::string("9.9.9.9");
  config->desync_mark = std::string("0x40000000");
  for (int s = 0; s < 64; ++s) {
    section_record_ptr section(new section_record{});
    section->uci_name = "s" + std::to_string(s);
    section->proxy_config_type = std::string("subscription");
    section->user_domains = config_list{"d" + std::to_string(s) + ".example"};
    std::vector<ProxyConfigPtr> pool;
    for (int i = 0; i < 50; ++i) pool.push_back(proxy_parse_url_labeled(link(s, i), nullptr));
    section_record *raw = section.get();
    config->sections.push_back(std::move(section));
    config_proxies_set_section_pool(raw, build.sections.emplace_back(), std::move(pool));
  }
  return config;
}

int count_lines(const std::string &path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void BM_ConfigBuildSingbox64x50(benchmark::State &state) {
  char pattern[] = "/tmp/kx-config-build-bench-XXXXXX";
  const std::string root = mkdtemp(pattern) ? pattern : "/tmp";
  std::filesystem::create_directories(root + "/tmp/kestrelix");
  std::filesystem::create_directories(root + "/etc/config");
  std::ofstream(root + "/etc/config/kestrelix") << "config engine 'engine'\nconfig settings 'settings'\n";
  {
    env_fake_scope env(root);
    const std::string calls = root + "/calls";
    const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(KX_DOUBLES_BIN_DIR) + ":" + saved_path).c_str(), 1);
    setenv("KX_SINGBOX_CALLS", calls.c_str(), 1);
    // Every build runs on the same pools, as an apply after the proxy parse.
    apply_build build;
    config_record_ptr config = large_router(build);
    const int64_t cold_start_ns = env_monotonic_ns();
    json_ptr cold = config_build_singbox(config.get(), build, nullptr);  // fills the validated-config cache
    const double cold_ms = static_cast<double>(env_monotonic_ns() - cold_start_ns) / 1e6;
    const int cold_runs = count_lines(calls);
    int warm_runs = 0;
    thread_usage usage_sum;
    for (auto _ : state) {
      state.PauseTiming();  // counting the stand-in's runs is not the build
      const int before = count_lines(calls);
      const thread_usage start = thread_usage::now();
      state.ResumeTiming();
      json_ptr doc = config_build_singbox(config.get(), build, nullptr);
      benchmark::DoNotOptimize(doc.get());
      state.PauseTiming();
      usage_sum.add_since(start);
      warm_runs = count_lines(calls) - before;
      state.ResumeTiming();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["built"] = cold ? 1 : 0;
    state.counters["checks_cold_pass"] = cold_runs;
    state.counters["cold_pass_ms"] = cold_ms;
    state.counters["checks_warm_pass"] = warm_runs;
    usage_sum.report(state, "build");
    state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
    unsetenv("KX_SINGBOX_CALLS");
    setenv("PATH", saved_path.c_str(), 1);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ConfigBuildSingbox64x50)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
