// List conversion: a 200,000-domain and a 200,000-range plain list turned
// into rule-set files, with the peak resident size of the process reported
// beside the time (targets: under 0.5 s and 64 MiB each); and the peak
// memory of converting a 30 MiB domain list and a 30 MiB mixed list, against
// the body's own size measured in the same run: "extra_over_body" is what the
// conversion adds, "peak_over_body" the body and that together (target: at
// most 1.5; 4.2 for the domain list while the document was built in memory);
// and the peak memory the engine configuration's attachment of a 10 MiB
// domain list (452,647 names) and a 10 MiB range list (678,980 ranges) adds
// on two VPN sections, against that of 10-entry lists in the same run:
// "extra_over_ruleset" is the difference against the larger rule set
// (target: at most 1.5; every list is read a block and an entry at a time).
//
// The peak is the resident high-water mark of a child process that holds
// only the body (or the configuration under construction): the child hands
// its free heap back, starts a new peak (clear_refs), converts (attaches),
// and reports the peak above its resident size before. Every page the work
// touches counts, whoever allocated it. Take the figures from a build
// without sanitizers: their shadow memory and quarantine are not the
// program's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/bench_peak_memory.h"
#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "core/environment.h"
#include "core/logger.h"
#include "lists/list_converter.h"
#include "lists/list_names.h"
#include "platform/malloc_policy.h"
#include "singbox/section_list_loaders.h"
#include "singbox/singbox_config_model.h"

namespace {

constexpr int kEntries = 200000;
constexpr size_t kLargeListBytes = 30u << 20;  // a legal list well inside the 32 MiB a download may hold

std::string domain_list(int entries = kEntries) {
  std::string text;
  text.reserve(entries * 26);
  for (int i = 0; i < entries; ++i) text += "host" + std::to_string(i) + ".zone" + std::to_string(i % 997) + ".example\n";
  return text;
}

std::string cidr_list(int entries = kEntries) {
  std::string text;
  text.reserve(entries * 18);
  for (int i = 0; i < entries; ++i) {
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
  long prepared = 0;  // what the preparation returned
  long extra_kb = -1;  // -1: not measured
};

// In a child process: `prepare` runs (its result comes back), the child
// hands its free heap back and starts a new peak, and `work` runs; the peak
// `work` adds above the resident size before it. Nothing the work leaves
// in the parent's memory counts.
peak_report peak_in_child(const std::function<long()> &prepare, const std::function<bool()> &work) {
  peak_report report;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return report;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    malloc_policy_apply();
    peak_report r;
    r.prepared = prepare();
    malloc_policy_release();
    if (reset_peak()) {
      long before = status_kb("VmRSS");
      bool done = work();
      long peak = status_kb("VmHWM");
      if (done && before >= 0 && peak >= before) r.extra_kb = peak - before;
    }
    _exit(write(pipe_fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(pipe_fds[1]);
  if (pid < 0 || read(pipe_fds[0], &report, sizeof report) != static_cast<ssize_t>(sizeof report)) report = {};
  close(pipe_fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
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
    // The body built and resident in the child, the conversion's peak above it.
    std::string body;
    report = peak_in_child(
        [&] {
          body = large_list(mixed);
          return static_cast<long>(body.size());
        },
        [&] {
          return lists_convert_and_publish(target.c_str(), body.c_str(),
                                           mixed ? lists_converter_mixed_to_ruleset : lists_converter_domains_to_ruleset) == 0;
        });
    if (report.extra_kb < 0) {
      state.SkipWithError("the child could not measure its peak");
      break;
    }
  }
  const double body_mib = report.prepared / 1048576.0;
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

// The engine configuration's attachment of the two lists of a router that
// reported the fault, each about 10 MiB, on VPN sections (FakeIP off): one
// section's user_domain_lists and the other's user_subnet_lists, converted
// first as the download converts them.
constexpr size_t kAttachNames = 452647;
constexpr size_t kAttachRanges = 678980;
constexpr size_t kSmallEntries = 10;
const char kDomainUrl[] = "https://lists.example/domains.lst";
const char kRangeUrl[] = "https://lists.example/ranges.lst";

section_record_ptr vpn_section(const char *name) {
  section_record_ptr s(new section_record());
  s->uci_name = name;
  return s;
}

// The attachment of both sections in a child: its peak above the resident
// size before it, -1 when it could not be measured or a list was missing.
long attach_extra_kb() {
  config_record_ptr config(new config_record());
  config->sections.push_back(vpn_section("s1"));
  config->sections.push_back(vpn_section("s2"));
  config->sections[0]->user_domain_lists = {kDomainUrl};
  config->sections[1]->user_subnet_lists = {kRangeUrl};
  apply_build build(*config);
  for (section_build &b : build.sections) b.disable_fakeip = true;
  json_ptr doc;
  const peak_report r = peak_in_child(
      [&] {
        doc = sing_box_config_init();
        for (const char *out : {"s1-out", "s2-out"})
          sing_box_cm_add_route_rule(doc.get(), json_ptr(json_object_new_object()), out);
        return 0L;
      },
      [&] {
        for (int i = 0; i < 2; ++i) {
          section_record *s = config->sections[i].get();
          const section_build &b = build.sections[i];
          section_load_community_lists_with_dns(doc.get(), s, b, i, nullptr, config.get(), build, false);
          section_load_domain_lists(doc.get(), s, b, i, nullptr, nullptr, config.get(), build);
          section_load_subnet_lists(doc.get(), s, b, i, nullptr, config.get(), build);
          section_load_user_lists(doc.get(), s, b, i, nullptr, config.get(), build);
        }
        json_object *route = nullptr, *sets = nullptr;
        return json_object_object_get_ex(doc.get(), "route", &route) &&
               json_object_object_get_ex(route, "rule_set", &sets) && json_object_array_length(sets) == 2;
      });
  return r.extra_kb;
}

// Both lists converted into their downloaded rule sets, as the download
// publishes them; the size of the larger.
size_t publish_lists(size_t names, size_t ranges) {
  const std::string domains = domain_list(static_cast<int>(names));
  const std::string cidrs = cidr_list(static_cast<int>(ranges));
  const std::string domain_set = lists_ruleset_file(build_list_tag("remote", "s1", kDomainUrl), ".json");
  const std::string range_set = lists_ruleset_file(build_list_tag("remote-ip", "s2", kRangeUrl), ".json");
  if (lists_convert_and_publish(domain_set.c_str(), domains.c_str(), lists_converter_domains_to_ruleset) != 0 ||
      lists_convert_and_publish(range_set.c_str(), cidrs.c_str(), lists_converter_cidrs_to_ruleset) != 0)
    return 0;
  struct stat a {}, b {};
  if (stat(domain_set.c_str(), &a) != 0 || stat(range_set.c_str(), &b) != 0) return 0;
  return static_cast<size_t>(std::max(a.st_size, b.st_size));
}

void BM_AttachTwo10MiBLists(benchmark::State &state) {
  std::string root = std::filesystem::temp_directory_path() / ("kx-attach-" + std::to_string(getpid()));
  env_fake_scope fake(root);
  logger_set_level(LOG_LEVEL_WARN);
  lists_loader_ensure_dirs();
  long small = -1, large = -1;
  size_t largest = 0;
  for (auto _ : state) {
    if (publish_lists(kSmallEntries, kSmallEntries) == 0) break;
    small = attach_extra_kb();
    largest = publish_lists(kAttachNames, kAttachRanges);
    if (largest == 0) break;
    large = attach_extra_kb();
  }
  if (small < 0 || large < 0 || largest == 0) {
    state.SkipWithError("the attachment could not be measured");
  } else {
    state.counters["largest_ruleset_KiB"] = static_cast<double>(largest) / 1024;
    state.counters["small_extra_KiB"] = static_cast<double>(small);
    state.counters["peak_extra_KiB"] = static_cast<double>(large);
    state.counters["extra_over_ruleset"] = static_cast<double>(large - small) * 1024 / static_cast<double>(largest);
  }
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_AttachTwo10MiBLists)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
