// Big sets: a 200,000-CIDR GeoIP set filled through the bulk path (plan hash,
// merge and one netlink load), beside `nft -f` of the same CIDRs into the
// same kind of set, each with its peak resident size; a whole table with a
// 200,000-CIDR `user_subnets` section set, over the same table with one CIDR,
// against `nft -f` of the set as one statement (targets: a time ratio of
// 0.1 at most, 64 MiB extra peak, resident size after within 10 MiB of
// before); the daemon's networking step for a subnet list file of 10,000,
// 50,000 and 200,000 CIDRs against `nft -f` of each (targets below); the nft
// phase of an apply for a 678,980-range list on a section without FakeIP
// (its one set; targets below); and the writing of a
// 200,000-domain nftset file. Targets: the GeoIP load within 1.0 s and
// 48 MiB.
// Each figure but the subnet list file's runs twice: /0 with no listener in
// the nftables netlink group, /1 with a listener standing in for the
// daemon's nftables event monitor (a router always has one), leaving the
// group in our load windows as the daemon's does; the subnet list file's
// runs as /1 only, as does the range list's (its argument says whether the
// reference runs). The reference beside a figure always runs in the same
// state. "listeners" is
// the group's listener count the run saw.
// Runs inside the router sandbox (it builds table inet kestrelix); after
// each load the live set must equal an independent merge of the CIDRs, or
// the run fails:
//   tests/sandbox/run --build build/release build/release/bench/nft_bulk_load_bench
#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "apply/change_fingerprints.h"
#include "config/apply_build.h"
#include "config/config_record.h"
#include "core/environment.h"
#include "core/logger.h"
#include "firewall/dnsmasq_nftset_files.h"
#include "firewall/geoip_sets.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_config.h"
#include "firewall/nft_intervals.h"
#include "firewall/nft_list_ranges.h"
#include "firewall/nft_load_window.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_setup.h"
#include "lists/list_names.h"
#include "platform/json_ptr.h"
#include "platform/malloc_policy.h"
#include "bench/foreign_nft_listener.h"
#include "bench/kernel_insert_floor.h"
#include "tests/firewall/shaped_cidrs.h"

namespace {

constexpr size_t kEntries = 200000;
constexpr uint64_t kSeed = 20261214;
constexpr const char *kSetSpec = "{ type ipv4_addr; flags interval; auto-merge; }";

std::string work_dir() {
  static std::string dir;
  if (dir.empty()) {
    char pattern[] = "/tmp/kx-nft-bench-XXXXXX";
    const char *d = mkdtemp(pattern);
    dir = d ? d : "/tmp";
  }
  return dir;
}

// The CIDRs as the configuration holds them: one list. Also written to a
// file for the reference run and the merge check.
const config_list &cidr_array() {
  static const config_list list = [] {
    config_list v = shaped::cidrs(kEntries, false, kSeed);
    std::ofstream out(work_dir() + "/cidrs.txt");
    for (const auto &c : v) out << c << '\n';
    return v;
  }();
  return list;
}

std::string cidr_file() {
  cidr_array();
  return work_dir() + "/cidrs.txt";
}

bool fresh_set(const char *name) {
  std::string cmd = std::string("nft add table inet kestrelix && (nft delete set inet kestrelix ") + name +
                    " 2>/dev/null; true) && nft add set inet kestrelix " + name + " '" + kSetSpec + "'";
  return system(cmd.c_str()) == 0;
}

// The live set against Python's own merge of the CIDRs of `cidrs` (one a
// line; the 200,000 by default).
bool set_matches(const std::string &name, const std::string &cidrs = cidr_file()) {
  std::string listing = work_dir() + "/" + name + ".json";
  std::string cmd = "nft -j list set inet kestrelix " + name + " > " + listing + " && python3 " KX_SOURCE_DIR
                    "/tests/firewall/nft_set_matches_merge.py 4 " + cidrs + " " + listing + " >&2";
  return system(cmd.c_str()) == 0;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Kernel CPU time of a usage record, in ms: the kernel builds the nftables
// group's messages in the context of the process that commits the load.
double kernel_ms(const rusage &u) { return u.ru_stime.tv_sec * 1000.0 + u.ru_stime.tv_usec / 1000.0; }

// Listeners of the nftables group in this network namespace
// (/proc/net/netlink: protocol 12, group bit 0x40).
int nft_group_listeners() {
  std::ifstream in("/proc/self/net/netlink");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    char sk[32];
    int protocol = -1;
    unsigned long pid = 0, groups = 0;
    if (sscanf(line.c_str(), "%31s %d %lu %lx", sk, &protocol, &pid, &groups) == 4 && protocol == 12 && (groups & 0x40))
      n++;
  }
  return n;
}

// A listener in the nftables group for the length of a run (unless
// `absent`), standing in for the daemon's event monitor: the same socket,
// group and receive buffer and, when `leaving`, load-window hooks that leave
// and join the group as the daemon's do. It reads nothing: once its buffer is full the
// kernel drops what it sends, after building it, which is the cost a
// listener adds to a load.
class event_monitor {
 public:
  enum mode { absent, leaving, staying };
  explicit event_monitor(mode m) {
    if (m == absent) return;
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
    int size = 262144;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1u << (NFNLGRP_NFTABLES - 1);
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      failed_ = true;
      return;
    }
    s_fd = fd_;
    if (m == leaving)
      nft_load_window_install({[] { membership(NETLINK_DROP_MEMBERSHIP); }, [] { membership(NETLINK_ADD_MEMBERSHIP); }});
  }
  ~event_monitor() {
    if (fd_ < 0) return;
    nft_load_window_install({});
    s_fd = -1;
    close(fd_);
  }
  event_monitor(const event_monitor &) = delete;
  event_monitor &operator=(const event_monitor &) = delete;
  bool ok() const { return !failed_; }

 private:
  static void membership(int option) {
    unsigned group = NFNLGRP_NFTABLES;
    setsockopt(s_fd, SOL_NETLINK, option, &group, sizeof group);
  }
  static inline int s_fd = -1;
  int fd_ = -1;
  bool failed_ = false;
};

// Opens the monitor as state.range(arg) says (0 none, 1 one that leaves the
// group in our load windows, 2 one that stays in it: what a load cost the
// router before it left) and records the listener count.
bool with_listener_state(benchmark::State &state, std::unique_ptr<event_monitor> &monitor, int arg = 0) {
  monitor = std::make_unique<event_monitor>(static_cast<event_monitor::mode>(state.range(arg)));
  state.counters["listeners"] = nft_group_listeners();
  if (monitor->ok()) return true;
  state.SkipWithError("cannot open the nftables event monitor");
  return false;
}

// `nft -f` of a script in a child; its wall time in ms, or -1. `usage`,
// when given, gets the child's resource usage.
double nft_file_ms(const std::string &script, rusage *usage = nullptr) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("nft", "nft", "-f", script.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage child{};
  if (pid < 0 || wait4(pid, &status, 0, &child) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  if (usage) *usage = child;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_GeoipBulkLoad200k(benchmark::State &state) {
  logger_set_level(LOG_LEVEL_WARN);
  std::unique_ptr<event_monitor> monitor;
  if (!with_listener_state(state, monitor)) return;
  const config_list &cidrs = cidr_array();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    state.PauseTiming();
    if (!fresh_set("global_exclude_geoip")) state.SkipWithError("cannot create the set");
    state.ResumeTiming();
    geoip_set_entry e{"global_exclude_geoip", "", false, true, 0, 0, GEOIP_CREATE};
    config_nftables_cidr_list_hash(cidrs, false, true, &e.count, &e.hash);
    if (config_nftables_populate_geoip_set(cidrs, e) != 0) state.SkipWithError("load failed");
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  if (!set_matches("global_exclude_geoip")) state.SkipWithError("the set differs from the merge");
  nft_interval_collector collected(false);
  for (size_t i = 0; i < kEntries; i++) collected.add(cidrs[i]);
  nft_interval_list_ptr merged = collected.take_merged();
  state.counters["kernel_cpu_ms"] = (kernel_ms(after) - kernel_ms(before)) / static_cast<double>(state.iterations());
  state.counters["input_rss_MiB"] = mib(before.ru_maxrss);
  state.counters["peak_rss_MiB"] = mib(after.ru_maxrss);
  state.counters["intervals"] = static_cast<double>(merged->size());
}
BENCHMARK(BM_GeoipBulkLoad200k)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(0)->Arg(1)->Arg(2);

// The same CIDRs as one `nft -f` script; time and peak size of the nft process.
void BM_NftFileReference200k(benchmark::State &state) {
  std::unique_ptr<event_monitor> monitor;
  if (!with_listener_state(state, monitor)) return;
  std::string script = work_dir() + "/elements.nft";
  {
    std::ofstream out(script);
    out << "add element inet kestrelix reference { ";
    for (size_t i = 0; i < kEntries; i++) out << (i ? ", " : "") << cidr_array()[i];
    out << " }\n";
  }
  long peak = 0;
  double kernel = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!fresh_set("reference")) state.SkipWithError("cannot create the set");
    state.ResumeTiming();
    rusage usage{};
    if (nft_file_ms(script, &usage) < 0) state.SkipWithError("nft -f failed");
    peak = std::max(peak, usage.ru_maxrss);
    kernel += kernel_ms(usage);
  }
  if (!set_matches("reference")) state.SkipWithError("the reference set differs from the merge");
  state.counters["nft_peak_rss_MiB"] = mib(peak);
  state.counters["nft_kernel_cpu_ms"] = kernel / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NftFileReference200k)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(1);

// Resident and peak resident size of this process (VmRSS, VmHWM) in KiB.
long status_kib(const char *field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
  return -1;
}

// Starts a new peak: VmHWM falls back to the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The 1-minute load average of the machine (other work shares it).
double load_average() {
  double one = -1;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}


// The whole table generated and applied as the daemon does (script, then
// the set's elements over the bulk path); its wall time in ms, or -1.
double table_apply_ms(const config_record *c) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> live;
  std::vector<nft_deferred_set_action> deferred;
  nft_batch_ptr batch;
  apply_build build(*c);
  if (nft_config_generate(c, build, nullptr, 0, {nullptr, &live, &deferred}, batch) != 0 ||
      nft_batch_apply(std::move(batch)) != 0)
    return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

config_record_ptr subnets_config(const config_list &subnets) {
  config_record_ptr c(new config_record());
  c->source_network_interfaces = config_list{"br-lan"};
  section_record_ptr s(new section_record());
  s->uci_name = "main";
  s->disable_fakeip = true;
  s->user_subnets = subnets;
  c->sections.push_back(std::move(s));
  return c;
}

// One figure of the same run: the 200,000-CIDR table's apply time over the
// 1-CIDR table's (the extra the list costs) against `nft -f` of the list as
// one statement into a fresh set of the same kind. Each side is the median
// of its runs.
void BM_UserSubnetsApply200k(benchmark::State &state) {
  logger_set_level(LOG_LEVEL_WARN);
  malloc_policy_apply();
  std::unique_ptr<event_monitor> monitor;
  if (!with_listener_state(state, monitor)) return;
  std::string root = work_dir() + "/apply-root";
  for (const char *d : {"/var/run", "/tmp/kestrelix", "/proc/sys/net/ipv4/conf/all"}) std::filesystem::create_directories(root + d);
  std::ofstream(root + "/proc/sys/net/ipv4/conf/all/route_localnet") << "0\n";
  env_fake_scope env(root);
  config_nftables_reset_inventories();
  config_record_ptr small = subnets_config(config_list{"203.0.113.0/24"});
  config_record_ptr large = subnets_config(cidr_array());
  std::string script = work_dir() + "/user_subnets.nft";
  {
    std::ofstream out(script);
    out << "add element inet kestrelix usr_reference { ";
    for (size_t i = 0; i < kEntries; i++) out << (i ? ", " : "") << cidr_array()[i];
    out << " }\n";
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
  };
  std::vector<double> small_ms, large_ms, nft_ms;
  long before_kib = 0, peak_extra_kib = 0, after_kib = 0;
  for (auto _ : state) {
    // No table is left to delete: the 1-CIDR apply does not pay for
    // destroying the last run's large set.
    system("nft delete table inet kestrelix 2>/dev/null");
    small_ms.push_back(table_apply_ms(small.get()));
    malloc_policy_release();
    before_kib = status_kib("VmRSS:");
    reset_peak();
    large_ms.push_back(table_apply_ms(large.get()));
    peak_extra_kib = std::max(peak_extra_kib, status_kib("VmHWM:") - before_kib);
    after_kib = status_kib("VmRSS:");
    if (system("nft delete table inet kestrelix") != 0 || !fresh_set("usr_reference")) state.SkipWithError("cannot reset the table");
    nft_ms.push_back(nft_file_ms(script));
  }
  for (const auto *v : {&small_ms, &large_ms, &nft_ms})
    for (double ms : *v)
      if (ms < 0) state.SkipWithError("an apply failed");
  if (!set_matches("usr_reference")) state.SkipWithError("the reference set differs from the merge");
  // The set the daemon's path loaded, checked against the same merge.
  table_apply_ms(large.get());
  if (!set_matches("usr_main_subnets")) state.SkipWithError("the loaded set differs from the merge");
  double extra = median(large_ms) - median(small_ms);
  state.counters["one_cidr_apply_ms"] = median(small_ms);
  state.counters["list_apply_ms"] = median(large_ms);
  state.counters["nft_file_ms"] = median(nft_ms);
  state.counters["extra_over_nft_file"] = extra / median(nft_ms);
  state.counters["extra_peak_MiB"] = mib(peak_extra_kib);
  state.counters["rss_before_MiB"] = mib(before_kib);
  state.counters["rss_after_minus_before_MiB"] = mib(after_kib - before_kib);
  system("nft delete table inet kestrelix");
}
BENCHMARK(BM_UserSubnetsApply200k)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(1);

// The daemon's networking step for a section whose subnet list is a file of
// N CIDRs (the rule-set JSON the lists step leaves), as an apply runs it
// over the live table: the prepared fingerprint, the live rebuild with the
// list's set loaded over the bulk path and the fw4 accept rule (fw4 is
// there, as on a router), the applied fingerprint the rebuild recorded,
// and the next reload's "unchanged" check. The list is read anew, as an
// apply's piece of work reads it. Its wall time in ms, or -1; `cpu_ms`
// gets this thread's CPU time (the kernel's work of the loads counts as the
// thread's).
double daemon_list_apply_ms(const config_record *c, double *cpu_ms = nullptr) {
  nft_list_ranges_cache_clear();
  auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = kernel_insert_floor::thread_cpu_s();
  apply_build build(*c);
  const uint64_t prepared = config_nftables_batch_fingerprint(c, build);
  if (prepared == 0 || setup_nftables_batch(c, build, nullptr, 1) != 0) return -1;
  config_set_applied_nft_fingerprint(build.nft_table_fingerprint);
  if (!config_applied_nft_unchanged(prepared)) return -1;
  if (cpu_ms) *cpu_ms = (kernel_insert_floor::thread_cpu_s() - cpu0) * 1000;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A configuration whose one section routes the subnet list file of the
// first `n` CIDRs; the CIDRs also go one a line to `text_out`.
config_record_ptr subnet_list_config(size_t n, std::string &text_out) {
  const std::string base = work_dir() + "/list-" + std::to_string(n);
  std::ofstream json(base + ".json");
  std::ofstream text(base + ".txt");
  json << R"({"version":3,"rules":[{"ip_cidr":[)";
  for (size_t i = 0; i < n; i++) {
    json << (i ? "," : "") << '"' << cidr_array()[i] << '"';
    text << cidr_array()[i] << '\n';
  }
  json << "]}]}\n";
  text_out = base + ".txt";
  config_record_ptr c(new config_record());
  c->source_network_interfaces = config_list{"br-lan"};
  section_record_ptr s(new section_record());
  s->uci_name = "main";
  s->disable_fakeip = true;
  s->user_subnet_lists = config_list{base + ".json"};
  c->sections.push_back(std::move(s));
  return c;
}

// The name of the IPv4 set the daemon made for the section's list.
std::string list_set_name() {
  nft_table_names names;
  if (nft_table_names_of("inet", "kestrelix", names) != 1) return {};
  // The IPv6 set is the IPv4 set's name with "6" added; the name's hash may
  // itself end in a 6, so the IPv4 set is the shorter of the two.
  std::string set;
  for (const auto &n : names.sets)
    if (n.rfind("usrl_main_", 0) == 0 && (set.empty() || n.size() < set.size())) set = n;
  return set;
}

// Medians of the smallest list's run, for the growth of the larger ones.
struct list_apply_figures {
  size_t n = 0;
  double extra_ms = 0, nft_ms = 0;
};
list_apply_figures g_smallest_list;

// The daemon-level figure: a list of N = state.range(0) CIDRs applied over
// the same apply of a 1-CIDR list (the extra the list costs), against `nft
// -f` of the N CIDRs as one statement into a fresh set of the same kind, in
// the same run, each side the median of its runs. Targets: at 200,000 an
// extra of at most 0.2 times nft -f's, growth with N no steeper than nft
// -f's, at most 64 MiB extra peak. The growth exponents compare with the
// smallest N run before (log ratio of times over log ratio of sizes).
// state.range(1) is the listener state of the other figures; the router's
// (1) is the one measured. state.range(2): 1 also holds a listener of the
// group in a namespace of its own for the run (foreign_nft_listener.h), so
// every load of both sides pays for the group's messages whatever else runs
// on the machine (no growth figure then); 0 takes the machine as it is. The
// same extra as CPU time of this thread (the kernel's work of its loads
// included) stands against the CPU time of `nft -f`
// ("extra_cpu_over_nft_file_cpu") and against the kernel's own insert of
// the N CIDRs ("extra_cpu_over_kernel_insert", kernel_insert_floor.h).
void BM_SubnetListDaemonApply(benchmark::State &state) {
  logger_set_level(LOG_LEVEL_WARN);
  malloc_policy_apply();
  const size_t n = static_cast<size_t>(state.range(0));
  std::unique_ptr<event_monitor> monitor;
  if (!with_listener_state(state, monitor, 1)) return;
  std::optional<foreign_nft_listener> foreign;
  if (state.range(2) == 1 && !foreign.emplace().ok()) return state.SkipWithError("cannot hold a listener of the nftables group");
  std::string root = work_dir() + "/list-root";
  for (const char *d : {"/var/run", "/tmp/kestrelix", "/proc/sys/net/ipv4/conf/all"}) std::filesystem::create_directories(root + d);
  std::ofstream(root + "/proc/sys/net/ipv4/conf/all/route_localnet") << "0\n";
  env_fake_scope env(root);
  config_nftables_reset_inventories();
  if (system("nft 'add table inet fw4; add chain inet fw4 input { type filter hook input priority filter; }'") != 0)
    state.SkipWithError("cannot make fw4's input chain");
  std::string one_text, list_text;
  config_record_ptr one = subnet_list_config(1, one_text);
  config_record_ptr list = subnet_list_config(n, list_text);
  std::string script = work_dir() + "/list-reference-" + std::to_string(n) + ".nft";
  {
    std::ofstream out(script);
    out << "add element inet kestrelix usr_reference { ";
    for (size_t i = 0; i < n; i++) out << (i ? ", " : "") << cidr_array()[i];
    out << " }\n";
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
  };
  std::vector<double> one_ms, list_ms, nft_ms, one_cpu_ms, list_cpu_ms, nft_cpu_ms, insert_ms;
  long peak_extra_kib = 0;
  const std::vector<std::string> listed(cidr_array().begin(), cidr_array().begin() + static_cast<std::ptrdiff_t>(n));
  for (auto _ : state) {
    // Each apply finds the table of a 1-CIDR apply, never the last run's
    // large set.
    system("nft delete table inet kestrelix 2>/dev/null");
    daemon_list_apply_ms(one.get());
    double cpu = -1;
    one_ms.push_back(daemon_list_apply_ms(one.get(), &cpu));
    one_cpu_ms.push_back(cpu);
    malloc_policy_release();
    const long before_kib = status_kib("VmRSS:");
    reset_peak();
    list_ms.push_back(daemon_list_apply_ms(list.get(), &cpu));
    list_cpu_ms.push_back(cpu);
    peak_extra_kib = std::max(peak_extra_kib, status_kib("VmHWM:") - before_kib);
    const std::string set = list_set_name();
    if (set.empty() || !set_matches(set, list_text)) state.SkipWithError("the loaded set differs from the merge");
    if (system("nft delete table inet kestrelix") != 0 || !fresh_set("usr_reference")) state.SkipWithError("cannot reset the table");
    rusage usage{};
    nft_ms.push_back(nft_file_ms(script, &usage));
    nft_cpu_ms.push_back(kernel_ms(usage) + usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0);
    const kernel_insert_floor::figures insert = kernel_insert_floor::measure(listed, kSetSpec);
    insert_ms.push_back(insert.ok ? insert.floor_cpu_s() * 1000 : -1);
  }
  for (const auto *v : {&one_ms, &list_ms, &nft_ms, &insert_ms})
    for (double ms : *v)
      if (ms < 0) state.SkipWithError("an apply failed");
  if (!set_matches("usr_reference", list_text)) state.SkipWithError("the reference set differs from the merge");
  system("nft 'delete table inet kestrelix; delete table inet fw4'");
  const double extra = median(list_ms) - median(one_ms);
  const double extra_cpu = median(list_cpu_ms) - median(one_cpu_ms);
  state.counters["one_cidr_apply_ms"] = median(one_ms);
  state.counters["list_apply_ms"] = median(list_ms);
  state.counters["nft_file_ms"] = median(nft_ms);
  state.counters["extra_over_nft_file"] = extra / median(nft_ms);
  // The same CPU against CPU, and against the kernel's own insert of the
  // list (see kernel_insert_floor.h).
  state.counters["extra_cpu_ms"] = extra_cpu;
  state.counters["nft_file_cpu_ms"] = median(nft_cpu_ms);
  state.counters["extra_cpu_over_nft_file_cpu"] = extra_cpu / median(nft_cpu_ms);
  state.counters["kernel_insert_cpu_ms"] = median(insert_ms);
  state.counters["extra_cpu_over_kernel_insert"] = extra_cpu / median(insert_ms);
  state.counters["extra_peak_MiB"] = mib(peak_extra_kib);
  state.counters["loadavg_1m"] = load_average();
  if (state.range(2) == 1) return;
  if (g_smallest_list.n == 0 || n < g_smallest_list.n) {
    g_smallest_list = {n, extra, median(nft_ms)};
  } else if (n > g_smallest_list.n) {
    const double sizes = std::log(static_cast<double>(n) / static_cast<double>(g_smallest_list.n));
    state.counters["extra_growth_exp"] = std::log(extra / g_smallest_list.extra_ms) / sizes;
    state.counters["nft_file_growth_exp"] = std::log(median(nft_ms) / g_smallest_list.nft_ms) / sizes;
  }
}
BENCHMARK(BM_SubnetListDaemonApply)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Args({10000, 1, 0})
    ->Args({50000, 1, 0})
    ->Args({200000, 1, 0})
    ->Args({200000, 1, 1});

// The range list of the memory report: 678,980 IPv4 ranges downloaded for a
// VPN section (which runs without FakeIP): one rule set fills the section's
// own set, which its rules for running without FakeIP match too.
constexpr size_t kVpnListRanges = 678980;
constexpr uint64_t kVpnListSeed = 20260117;
constexpr const char *kVpnList = "https://lists.example/big-ranges.txt";

// The nft phase of an apply for that list, as the daemon runs it over the
// live table: the prepared fingerprint, the live rebuild with the set's
// elements loaded over the bulk path, the applied fingerprint, then the end
// of the work (its read lists dropped). Against `nft -f` of the same
// elements into a fresh set, in the same run ("phase_over_nft_file";
// "phase_over_nft_file_two_sets" against two such sets, as the table once
// held the list; state.range(0): 1 runs the references, which need
// gigabytes). Targets: the phase's extra peak resident size well under 1.5
// times the rule set's size, its time under half the reference's.
void BM_VpnRangeListNftPhase(benchmark::State &state) {
  logger_set_level(LOG_LEVEL_WARN);
  malloc_policy_apply();
  std::unique_ptr<event_monitor> monitor = std::make_unique<event_monitor>(event_monitor::leaving);
  if (!monitor->ok()) return state.SkipWithError("cannot open the nftables event monitor");
  std::string root = work_dir() + "/vpn-root";
  for (const char *d : {"/var/run", "/tmp/kestrelix/rulesets", "/proc/sys/net/ipv4/conf/all"})
    std::filesystem::create_directories(root + d);
  std::ofstream(root + "/proc/sys/net/ipv4/conf/all/route_localnet") << "0\n";
  env_fake_scope env(root);
  config_nftables_reset_inventories();
  if (system("nft 'add table inet fw4; add chain inet fw4 input { type filter hook input priority filter; }'") != 0)
    return state.SkipWithError("cannot make fw4's input chain");
  const std::string rule_set = root + "/tmp/kestrelix/rulesets/" + build_list_tag("remote-ip", "vpn", kVpnList) + ".json";
  const std::string text = work_dir() + "/vpn-ranges.txt", script = work_dir() + "/vpn-reference.nft",
                    two_sets = work_dir() + "/vpn-reference-two-sets.nft";
  {
    const config_list ranges = shaped::cidrs(kVpnListRanges, false, kVpnListSeed);
    std::ofstream json(rule_set), lines(text), nft(script), nft2(two_sets);
    json << R"({"version":3,"rules":[{"ip_cidr":[)";
    for (const char *set : {"usrl_reference", "rs_reference"}) {
      std::string statement = std::string("add element inet kestrelix ") + set + " { ";
      for (size_t i = 0; i < ranges.size(); i++) statement += (i ? ", " : "") + ranges[i];
      statement += " }\n";
      if (set[0] == 'u') nft << statement;
      nft2 << statement;
    }
    for (size_t i = 0; i < ranges.size(); i++) {
      json << (i ? "," : "") << '"' << ranges[i] << '"';
      lines << ranges[i] << '\n';
    }
    json << "]}]}\n";
  }
  config_record_ptr c(new config_record());
  c->source_network_interfaces = config_list{"br-lan"};
  section_record_ptr s(new section_record());
  s->uci_name = "vpn";
  s->connection_type = SECTION_TYPE_VPN;
  s->disable_fakeip = true;
  s->user_subnet_lists = config_list{kVpnList};
  c->sections.push_back(std::move(s));
  std::vector<double> phase_ms;
  long peak_extra_kib = 0, after_kib = 0;
  for (auto _ : state) {
    system("nft delete table inet kestrelix 2>/dev/null");
    malloc_policy_release();
    const long before_kib = status_kib("VmRSS:");
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    nft_list_ranges_cache_clear();
    apply_build build(*c);
    const uint64_t prepared = config_nftables_batch_fingerprint(c.get(), build);
    if (prepared == 0 || setup_nftables_batch(c.get(), build, nullptr, 1) != 0 || build.nft_table_fingerprint != prepared)
      state.SkipWithError("the nft phase failed");
    nft_list_ranges_cache_clear();
    phase_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    peak_extra_kib = std::max(peak_extra_kib, status_kib("VmHWM:") - before_kib);
    malloc_policy_release();
    after_kib = std::max(after_kib, status_kib("VmRSS:") - before_kib);
  }
  nft_table_names names;
  std::string own;
  if (nft_table_names_of("inet", "kestrelix", names) == 1)
    for (const auto &n : names.sets)
      if (n.rfind("usrl_vpn_", 0) == 0 && (own.empty() || n.size() < own.size())) own = n;
  if (own.empty() || !set_matches(own, text)) state.SkipWithError("the loaded set differs from the merge");
  std::sort(phase_ms.begin(), phase_ms.end());
  state.counters["rule_set_MiB"] = static_cast<double>(std::filesystem::file_size(rule_set)) / (1 << 20);
  state.counters["nft_phase_ms"] = phase_ms[phase_ms.size() / 2];
  state.counters["extra_peak_MiB"] = mib(peak_extra_kib);
  state.counters["rss_after_minus_before_MiB"] = mib(after_kib);
  state.counters["loadavg_1m"] = load_average();
  if (state.range(0) == 1) {
    for (const std::string *reference : {&script, &two_sets}) {
      if (system("nft delete table inet kestrelix") != 0 || !fresh_set("usrl_reference") || !fresh_set("rs_reference"))
        return state.SkipWithError("cannot reset the table");
      rusage usage{};
      const double ms = nft_file_ms(*reference, &usage);
      if (ms < 0) return state.SkipWithError("nft -f failed");
      const std::string suffix = reference == &script ? "" : "_two_sets";
      state.counters["nft_file" + suffix + "_ms"] = ms;
      state.counters["nft_file" + suffix + "_peak_MiB"] = mib(usage.ru_maxrss);
      state.counters["phase_over_nft_file" + suffix] = phase_ms[phase_ms.size() / 2] / ms;
    }
  }
  system("nft 'delete table inet kestrelix; delete table inet fw4'");
}
BENCHMARK(BM_VpnRangeListNftPhase)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(1);

// A section's user-domain nftset file with 200,000 domains (checked,
// de-duplicated, written).
void BM_NftsetFile200kDomains(benchmark::State &state) {
  std::string root = work_dir() + "/root";
  std::filesystem::create_directories(root + "/tmp/dnsmasq.d");
  env_fake_scope fake(root);
  logger_set_level(LOG_LEVEL_WARN);
  config_record_ptr c(new config_record());
  section_record_ptr s(new section_record());
  s->uci_name = "main";
  s->disable_fakeip = true;
  s->user_domains.reserve(kEntries);
  for (size_t i = 0; i < kEntries; i++)
    s->user_domains.push_back("host" + std::to_string(i) + ".zone" + std::to_string(i % 997) + ".example");
  for (auto _ : state) {
    domain_set written;
    if (disable_fakeip_write_user_domains(s.get(), c.get(), nullptr, &written) != 1) state.SkipWithError("no file written");
  }
  std::ifstream in(root + "/tmp/dnsmasq.d/kestrelix-main-user.conf");
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += line.rfind("nftset=/", 0) == 0;
  if (lines != kEntries) state.SkipWithError("lines lost");
}
BENCHMARK(BM_NftsetFile200kDomains)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
