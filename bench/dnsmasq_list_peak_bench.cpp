// The dnsmasq files of a section without FakeIP whose user domain list holds
// 452,647 names (a rule set of about 11 MB): the time of the section's run
// and its peak resident memory above the process before it, beside the rule
// set's size ("extra_over_ruleset"; the whole apply of such a list may peak
// at 1.5 times its largest rule set, so this phase must stay well below).
// The 10-name list is the reference of the same run.
//
// The peak is the resident high-water mark of a child: it hands its free
// heap back, starts a new peak (clear_refs), runs the section and reports
// the peak above its resident size before. Take the figures from a build
// without sanitizers: their shadow memory and quarantine are not the
// program's.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_peak_memory.h"
#include "config/apply_build.h"
#include "config/config_record.h"
#include "core/environment.h"
#include "core/logger.h"
#include "firewall/dnsmasq_nftset_files.h"
#include "platform/malloc_policy.h"

namespace {

// The rule set the converter writes for a list of `count` names; its size.
size_t write_rule_set(const std::string &path, long count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << R"({"version":2,"rules":[{"domain_suffix":[)";
  for (long i = 0; i < count; ++i) out << (i ? ",\"" : "\"") << "host" << i << ".zone" << i % 997 << ".example\"";
  out << "]}]}";
  out.flush();
  return static_cast<size_t>(out.tellp());
}

struct peak_report {
  long extra_kb = -1;  // -1: not measured
  double ms = 0;
  int files = -1;
};

// In a child: the section's dnsmasq files written, the peak above before.
peak_report child_peak(const std::string &list) {
  malloc_policy_apply();
  config_record_ptr c(new config_record());
  section_record_ptr s(new section_record());
  s->uci_name = "main";
  s->connection_type = SECTION_TYPE_VPN;
  s->disable_fakeip = true;
  s->user_domain_lists = {list};
  section_build b;
  section_build_start(b, *s);
  peak_report report;
  malloc_policy_release();
  if (!reset_peak()) return report;
  long before = status_kb("VmRSS");
  auto start = std::chrono::steady_clock::now();
  report.files = disable_fakeip_prepare_section(c.get(), s.get(), b, DISABLE_FAKEIP_DNSMASQ);
  report.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  long peak = status_kb("VmHWM");
  if (before >= 0 && peak >= before) report.extra_kb = peak - before;
  return report;
}

void BM_DomainListDnsmasqPeak(benchmark::State &state) {
  std::string root = std::filesystem::temp_directory_path() / ("kx-dnsmasq-peak-" + std::to_string(getpid()));
  std::filesystem::create_directories(root + "/tmp/dnsmasq.d");
  env_fake_scope fake(root);
  logger_set_level(LOG_LEVEL_WARN);
  const std::string list = root + "/list.json";
  const size_t ruleset = write_rule_set(list, state.range(0));
  peak_report report;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      peak_report r = child_peak(list);
      _exit(write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    ssize_t got = pid > 0 ? read(fds[0], &report, sizeof report) : -1;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (got != static_cast<ssize_t>(sizeof report) || report.extra_kb < 0 || report.files != 1) {
      state.SkipWithError("the child could not write the list's file or measure its peak");
      break;
    }
  }
  const double ruleset_mib = ruleset / 1048576.0, extra_mib = report.extra_kb / 1024.0;
  state.counters["ruleset_MiB"] = ruleset_mib;
  state.counters["peak_extra_MiB"] = extra_mib;
  state.counters["extra_over_ruleset"] = extra_mib / ruleset_mib;
  state.counters["section_ms"] = report.ms;
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_DomainListDnsmasqPeak)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(10)->Arg(452647);

}  // namespace
