// List conversion: a 200,000-domain and a 200,000-range plain list turned
// into rule-set files, with the peak resident size of the process reported
// beside the time (targets: under 0.5 s and 64 MiB each); and the peak
// memory of converting a 30 MiB domain list and a 30 MiB mixed list, against
// the body's own size measured in the same run: "extra_over_body" is what the
// conversion adds, "peak_over_body" the body and that together (target: at
// most 1.5; 4.2 for the domain list while the document was built in memory).
//
// The peak is the resident high-water mark of a child process that holds
// only the body: the child hands its free heap back, starts a new peak
// (clear_refs), converts, and reports the peak above its resident size
// before the conversion. Every page the conversion touches counts, whoever
// allocated it. Take the figures from a build without sanitizers: their
// shadow memory and quarantine are not the program's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_peak_memory.h"
#include "core/environment.h"
#include "core/logger.h"
#include "lists/list_converter.h"
#include "platform/malloc_policy.h"

namespace {

constexpr int kEntries = 200000;
constexpr size_t kLargeListBytes = 30u << 20;  // a legal list well inside the 32 MiB a download may hold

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

// A list as published lists look: mostly names, a comment now and then, an
// internationalised name, blank and CRLF lines; in the mixed list every
// fourth line is a range.
std::string large_list(bool mixed) {
  std::string text;
  text.reserve(kLargeListBytes + 64);
  for (unsigned i = 0; text.size() < kLargeListBytes; ++i) {
    char line[64];
    if (i % 1000 == 0)
      std::snprintf(line, sizeof line, "# block %u\n\n", i / 1000);
    else if (mixed && i % 4 == 0)
      std::snprintf(line, sizeof line, "%u.%u.%u.0/24\n", 10 + (i >> 16) % 200, (i >> 8) & 255, i & 255);
    else if (i % 997 == 0)
      std::snprintf(line, sizeof line, "сайт%u.пример.рф\r\n", i);
    else
      std::snprintf(line, sizeof line, "host%u.zone%u.example\n", i, i % 997);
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

struct peak_report {
  long body_bytes = 0;
  long extra_kb = -1;  // -1: not measured
};

// In a child: the body built and resident, the conversion's peak above it.
peak_report child_peak(bool mixed, const std::string &target) {
  malloc_policy_apply();
  std::string body = large_list(mixed);
  peak_report report;
  report.body_bytes = static_cast<long>(body.size());
  malloc_policy_release();
  if (!reset_peak()) return report;
  long before = status_kb("VmRSS");
  int rc = lists_convert_and_publish(target.c_str(), body.c_str(),
                                     mixed ? lists_converter_mixed_to_ruleset : lists_converter_domains_to_ruleset);
  long peak = status_kb("VmHWM");
  if (rc == 0 && before >= 0 && peak >= before) report.extra_kb = peak - before;
  return report;
}

void BM_LargeListPeakMemory(benchmark::State &state) {
  const bool mixed = state.range(0) == 1;
  state.SetLabel(mixed ? "mixed list" : "domain list");
  std::string root = std::filesystem::temp_directory_path() / ("kx-list-peak-" + std::to_string(getpid()));
  env_fake_scope fake(root);
  logger_set_level(LOG_LEVEL_WARN);
  lists_loader_ensure_dirs();
  std::string target = lists_rulesets_dir() + "/large.json";
  peak_report report;
  for (auto _ : state) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(pipe_fds[0]);
      peak_report r = child_peak(mixed, target);
      _exit(write(pipe_fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(pipe_fds[1]);
    ssize_t got = pid > 0 ? read(pipe_fds[0], &report, sizeof report) : -1;
    close(pipe_fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof report) || report.extra_kb < 0) {
      state.SkipWithError("the child could not measure its peak");
      break;
    }
  }
  const double body_mib = report.body_bytes / 1048576.0;
  const double extra_mib = report.extra_kb / 1024.0;
  state.counters["body_MiB"] = body_mib;
  state.counters["peak_extra_MiB"] = extra_mib;
  state.counters["extra_over_body"] = body_mib > 0 ? extra_mib / body_mib : 0;
  // The body and the conversion's memory together, as the router must hold
  // them at the peak.
  state.counters["peak_over_body"] = body_mib > 0 ? (body_mib + extra_mib) / body_mib : 0;
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_LargeListPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1);

}  // namespace
