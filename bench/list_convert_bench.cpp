// List conversion: a 200,000-domain and a 200,000-range plain list turned
// into rule-set files, with the peak resident size of the process reported
// beside the time (targets: under 0.5 s and 64 MiB each).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/environment.h"
#include "core/logger.h"
#include "lists/list_converter.h"

namespace {

constexpr int kEntries = 200000;

std::string domain_list() {
  std::string text;
  text.reserve(kEntries * 24);
  for (int i = 0; i < kEntries; ++i) text += "host" + std::to_string(i) + ".zone" + std::to_string(i % 997) + ".example\n";
  return text;
}

std::string cidr_list() {
  std::string text;
  text.reserve(kEntries * 18);
  for (int i = 0; i < kEntries; ++i) {
    char line[32];
    std::snprintf(line, sizeof(line), "%d.%d.%d.0/24\n", 10 + (i >> 16) % 200, (i >> 8) & 255, i & 255);
    text += line;
  }
  return text;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

void run(benchmark::State &state, const std::string &text, lists_converter_fn converter) {
  std::string root = std::filesystem::temp_directory_path() / ("kx-list-bench-" + std::to_string(getpid()));
  env_fake_scope fake(root);
  logger_set_level(LOG_LEVEL_WARN);
  lists_loader_ensure_dirs();
  std::string target = lists_rulesets_dir() + "/bench.json";
  for (auto _ : state) {
    if (lists_convert_and_publish(target.c_str(), text.c_str(), converter) != 0) state.SkipWithError("conversion failed");
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  std::filesystem::remove_all(root);
}

void BM_DomainList200k(benchmark::State &state) { run(state, domain_list(), lists_converter_domains_to_ruleset); }
void BM_CidrList200k(benchmark::State &state) { run(state, cidr_list(), lists_converter_cidrs_to_ruleset); }

BENCHMARK(BM_DomainList200k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CidrList200k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
