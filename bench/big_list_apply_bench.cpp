// One apply of two big downloaded lists: the real daemon in the router
// sandbox (engine stand-ins) with two VPN sections (FakeIP off, as VPN
// sections have it), one taking a 10 MiB list of host names as
// `user_domain_lists`, the other a 10 MiB list of IPv4 ranges as
// `user_subnet_lists`, both downloaded from a fixture server on the
// sandbox's loopback. Each figure stands beside its reference of the same
// run:
// - "peak_extra_to_largest_ruleset": the daemon's peak resident size
//   (VmHWM) with the big lists less the same configuration's with 10-entry
//   lists ("peak_kb", "small_peak_kb", "peak_extra_kb"), over the largest
//   rule set the apply wrote ("largest_ruleset_kb"); target <= 1.5.
// - "apply_to_nft_f": the apply's wall time ("apply_s", from the daemon's
//   "Startup apply: diff=" line to "Configuration applied successfully";
//   "small_apply_s" with the 10-entry lists) over `nft -f` of the range
//   list's interval set (usrl_, the one set the table holds it in) as text,
//   declared in a fresh table and filled with one "add element" per range,
//   in one batch ("nft_f_s", its own peak "nft_f_peak_kb"); target <= 0.5.
//   "apply_to_nft_f_two_sets" is the same against two such sets filled
//   that way ("nft_f_two_sets_s"), as the table once held the list (the
//   section's own set and a second one for its rules without FakeIP).
// - "nft_batch_commands": the largest "Applied nft batch: N commands" the
//   big apply logged ("small_nft_batch_commands" for the small lists).
// - "phase_<step>_kb": the daemon's peak resident size while each step of
//   the big apply ran (sampled every 20 ms; the step is the last of the
//   daemon's step lines seen; what an earlier step freed but the allocator
//   kept still counts), where the memory comes from.
// With KX_BENCH_HEAPTRACK=<file> the big apply's daemon runs under heaptrack,
// which writes its allocation profile there (its figures then carry
// heaptrack's own cost); bench/heaptrack_steps <file>.zst tells, step by
// step, the heap's peak and what held it.
// Beside it, two rows of one section steering a list of 200,000 IPv4
// CIDRs, each against the same section with a 1-CIDR list: the FakeIP row,
// a FakeIP section (a proxy section whose names the engine's FakeIP DNS
// answers) with the list downloaded as `user_subnet_lists`, and the VPN
// row, a VPN section (FakeIP off) taking the list as `user_subnet_lists`
// from a local rule-set file. Counters carry the row's prefix ("fakeip_",
// "vpn_"). CPU time is what the apply costs the router: the daemon's own
// and that of the programs it ran and waited for (the engine's
// configuration check among them), from its start to "Configuration
// applied successfully"; the kernel work of its element loads counts as
// the daemon's.
// - "<row>_extra_cpu_to_nft_f": the CPU time of the big apply less the
//   small one's ("<row>_cpu_s", "<row>_small_cpu_s", "<row>_extra_cpu_s";
//   "<row>_extra_own_cpu_s" is the daemon's own part) over the CPU time of
//   `nft -f` of the list's usrl_ set as text, declared in a fresh table and
//   filled with one "add element" per CIDR, in one batch
//   ("<row>_nft_f_cpu_s"); FakeIP target <= 0.2.
//   "<row>_extra_cpu_to_nft_f_one_statement" is the same against the CIDRs
//   as one "add element" statement ("<row>_nft_f_one_statement_cpu_s"), the
//   form of the nft bulk-load bench's references; VPN target <= 0.2.
// - "<row>_extra_cpu_to_kernel_insert": the same extra over the kernel's
//   own insert of the list ("<row>_kernel_insert_cpu_s", the cheaper of a
//   load in the element loader's transactions and one in a single
//   transaction, "..._chunked_cpu_s" and "..._one_batch_cpu_s"; see
//   kernel_insert_floor.h), the floor under any load of it, and
//   "<row>_kernel_insert_to_nft_f_one_statement" that floor against `nft
//   -f`. Where the floor alone passes 0.2 of `nft -f`, the VPN target is
//   1.25 of the floor.
// - "<row>_sets_loaded_with_list": the element loads of the whole list
//   (its "<row>_intervals" merged intervals) the daemon logged: the sets
//   the kernel holds the list in.
// - "<row>_extra_cpu_<step>_s": each step's share of the extra CPU time
//   (its CPU time in the big apply less that in the small one; steps as
//   above), where the time goes (a step whose lines reach the log late
//   is seen late). "<row>_apply_s" and "<row>_small_apply_s" are the wall
//   times of the two applies, "<row>_peak_extra_kb" the extra peak
//   resident size.
// Each row runs three times; a figure is the median of its runs, each ratio
// taken within its run.
// The kernel builds a notification for every element a load adds whenever
// anything on the machine listens to the nftables group, in any network
// namespace (other routers' daemons on a shared machine do): both sides pay
// for it, a router whose own monitor steps aside does not. A row's /1 holds
// such a listener for its whole run (foreign_nft_listener.h), so every load
// of it pays, whatever else runs on the machine; /0 takes the machine as it
// is.
// With KX_BENCH_PERF=<file> the first big apply of a row runs under `perf
// record` (cpu-clock samples with DWARF call chains), which writes its
// profile there (its CPU figures then carry perf's own cost); `perf report
// -i <file> --comm kestrelix --children` shows the steps by their functions.
// Run it in the router sandbox (a few minutes; `nft -f` of the reference
// takes 2.5 GB today):
//   tests/sandbox/run --build build/release env KX_TEST_SANDBOX=1 build/release/bench/big_list_apply_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_router_sandbox.h"
#include "bench/foreign_nft_listener.h"
#include "bench/kernel_insert_floor.h"
#include "http_test_env.h"
#include "tests/apply/big_lists.h"
#include "tests/apply/router_sandbox.h"
#include "tests/core/net_test_env.h"
#include "tests/daemon/daemon_sandbox.h"

namespace {

using daemon_sandbox::read_text;
using daemon_sandbox::sandbox;
using steady = std::chrono::steady_clock;

constexpr size_t kListBytes = 10u << 20;
constexpr size_t kSmallEntries = 10;
constexpr uint64_t kSeed = 20260311;
// Enough entries that 10 MiB of them are always there.
constexpr size_t kNamePool = 520000;
constexpr size_t kRangePool = 760000;
constexpr int kApplyWaitMs = 900000;  // today's apply takes half a minute
constexpr int kStopWaitMs = 120000;
constexpr int kNftWaitMs = 900000;
constexpr auto kSamplePeriod = std::chrono::milliseconds(20);
constexpr int kRealPeriods = 1;

const char *const kApplyStart = "[daemon] Startup apply: diff=";
const char *const kApplyDone = "[config_reload] Configuration applied successfully";
const char *const kApplyFailed = "[daemon] Config rebuild failed";
const char *const kBatchLine = "[nft_manager] Applied nft batch: ";
const char *const kSetSpec = "{ type ipv4_addr; flags interval; auto-merge; }";

// The steps of an apply by the line that begins each (the first line of the
// step the daemon logs), in the order they come.
struct phase {
  const char *name;
  const char *line;
};
const phase kPhases[] = {
    {"start", ""},
    {"rebuild", kApplyStart},
    {"lists", "[lists_downloader] Community mode"},
    {"engine_config", "[config_processes] STEP 3.1"},
    // The engine's configuration may prepare list files of sections without
    // FakeIP too: the dnsmasq files begin after the endpoint step.
    {"dnsmasq_files", "[config_nftables] Prepared endpoint exclusion cache"},
    {"batch_prep", "[nft_manager] Started nft batch"},
    {"cutover", "[config_reload] STEP 5"},
    {"batch_build", "[config_reload] Setting up nftables (batch mode)"},
    {"batch_apply", "[config_nftables] NFT batch prepared"},
    {"element_loads", kBatchLine},
    {"dns_and_engine", "[config_nftables] nftables setup completed"},
    {"done", kApplyDone},
};
constexpr size_t kPhaseCount = sizeof kPhases / sizeof kPhases[0];

// The CPU time of a process in seconds, its own and (unless `own_only`)
// that of the children it waited for; -1 when it cannot be read.
double cpu_seconds(pid_t pid, bool own_only = false) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  // After the name come the state (field 3) and fields 4 to 13, then utime,
  // stime, cutime and cstime (fields 14 to 17), in clock ticks.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  double ticks = 0;
  for (int field = 14; field <= (own_only ? 15 : 17); ++field) {
    double t = 0;
    fields >> t;
    ticks += t;
  }
  if (!fields) return -1;
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double status_kb(const std::string &status, const char *name) {
  const size_t at = status.find(std::string("\n") + name + ":");
  if (at == std::string::npos) return -1;
  return strtod(status.c_str() + at + strlen(name) + 2, nullptr);
}

// The sandbox's system log and its size now (0 when there is none).
std::string log_path() {
  const char *log = getenv("KX_SYSLOG");
  return log ? log : "";
}
size_t log_size() {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(log_path(), ec);
  return ec ? 0 : static_cast<size_t>(size);
}

// One daemon watched while it applies: its resident size every 20 ms and
// its log lines as they come, each sample put in the step the daemon had
// last announced; the times at which the apply's first and last lines were
// seen, and its CPU time when each step's first line and the apply's last
// line were.
class daemon_watch {
 public:
  // The log is read from `log_from` on: where it ended before the daemon
  // started. The earlier daemons' lines before it are never read, however
  // many runs wrote them.
  daemon_watch(pid_t pid, size_t log_from) : pid_(pid), tag_(" kestrelix[" + std::to_string(pid) + "]: "), offset_(log_from) {
    thread_ = std::thread([this] { run(); });
  }
  ~daemon_watch() { stop(); }
  daemon_watch(const daemon_watch &) = delete;
  daemon_watch &operator=(const daemon_watch &) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the apply's end (true) or its failure, the daemon's exit or
  // the time-out (false).
  bool wait_applied(int timeout_ms) {
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (steady::now() < end) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (failed_) return false;
        if (done_at_) return true;
      }
      if (kill(pid_, 0) != 0) return false;
      std::this_thread::sleep_for(kSamplePeriod);
    }
    return false;
  }
  double apply_seconds() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!start_at_ || !done_at_) return -1;
    return std::chrono::duration<double>(*done_at_ - *start_at_).count();
  }
  std::vector<double> phase_peaks_kb() {
    std::lock_guard<std::mutex> hold(lock_);
    return peaks_;
  }
  double cpu_until_applied() {
    std::lock_guard<std::mutex> hold(lock_);
    return cpu_done_;
  }
  // The daemon's own part of it, without its children's.
  double own_cpu_until_applied() {
    std::lock_guard<std::mutex> hold(lock_);
    return own_cpu_done_;
  }
  // Each step's CPU time, up to the next step seen or the apply's end (0 for
  // a step not seen).
  std::vector<double> phase_cpu_s() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<double> out(kPhaseCount, 0);
    double end = cpu_done_;
    for (size_t p = kPhaseCount; p-- > 0;) {
      if (cpu_at_[p] < 0) continue;
      if (end >= 0) out[p] = end - cpu_at_[p];
      end = cpu_at_[p];
    }
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 private:
  void run() {
    while (!stopping_) {
      read_new_lines();
      const std::string status = "\n" + read_text("/proc/" + std::to_string(pid_) + "/status");
      const double rss = status_kb(status, "VmRSS");
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (rss > peaks_[phase_]) peaks_[phase_] = rss;
      }
      std::this_thread::sleep_for(kSamplePeriod);
    }
  }
  void read_new_lines() {
    std::ifstream in(log_path_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    size_t at = 0;
    for (size_t nl; (nl = partial_.find('\n', at)) != std::string::npos; at = nl + 1) {
      const size_t tag = partial_.find(tag_, at);
      if (tag == std::string::npos || tag > nl) continue;
      take(partial_.substr(tag + tag_.size(), nl - tag - tag_.size()));
    }
    partial_.erase(0, at);
  }
  void take(const std::string &text) {
    const auto now = steady::now();
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(text);
    for (size_t p = phase_ + 1; p < kPhaseCount; ++p)
      if (text.rfind(kPhases[p].line, 0) == 0) {
        phase_ = p;
        cpu_at_[p] = cpu_seconds(pid_);
        break;
      }
    if (!start_at_ && text.rfind(kApplyStart, 0) == 0) start_at_ = now;
    if (!done_at_ && text == kApplyDone) {
      done_at_ = now;
      cpu_done_ = cpu_seconds(pid_);
      own_cpu_done_ = cpu_seconds(pid_, true);
    }
    if (text.rfind(kApplyFailed, 0) == 0) failed_ = true;
  }

  const pid_t pid_;
  const std::string tag_;
  const std::string log_path_ = log_path();
  size_t offset_;
  std::string partial_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  size_t phase_ = 0;
  std::vector<double> peaks_ = std::vector<double>(kPhaseCount, 0);
  std::vector<double> cpu_at_ = std::vector<double>(kPhaseCount, -1);
  double cpu_done_ = -1, own_cpu_done_ = -1;
  std::vector<std::string> lines_;
  std::optional<steady::time_point> start_at_, done_at_;
  bool failed_ = false;
  std::thread thread_;
};

struct apply_figures {
  bool ok = false;
  std::string why;
  double peak_kb = 0, apply_s = 0, cpu_s = 0, own_cpu_s = 0;
  int batch_commands = -1;
  double largest_ruleset = 0;  // bytes
  std::vector<double> phase_kb, phase_cpu_s;
  std::vector<std::string> sets;  // the table's set names
  std::vector<std::string> lines;  // the daemon's log lines up to the apply's end
};

double largest_file(const std::string &dir, const char *extension) {
  double largest = 0;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == extension) largest = std::max(largest, static_cast<double>(e.file_size(ec)));
  return largest;
}

// The daemon a wrapper (heaptrack, perf) started: its child running our
// binary.
pid_t wrapped_daemon(pid_t wrapper) {
  std::error_code ec;
  const std::string binary = std::filesystem::canonical(KX_BINARY, ec).string();
  const auto end = steady::now() + std::chrono::seconds(30);
  while (steady::now() < end) {
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string stat = read_text(e.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || atoi(stat.c_str() + close + 4) != wrapper) continue;
      if (std::filesystem::read_symlink(e.path() / "exe", ec).string() == binary) return atoi(e.path().filename().c_str());
    }
    std::this_thread::sleep_for(kSamplePeriod);
  }
  return -1;
}

// A profiler the daemon runs under: its program and the arguments before the
// daemon's command line.
struct daemon_wrapper {
  std::string program;
  std::vector<std::string> args;
};

// heaptrack when KX_BENCH_HEAPTRACK names its output file, perf when
// KX_BENCH_PERF does; none otherwise.
std::optional<daemon_wrapper> heaptrack_wrapper() {
  const char *out = getenv("KX_BENCH_HEAPTRACK");
  if (!out) return std::nullopt;
  return daemon_wrapper{"/usr/bin/heaptrack", {"-o", out}};
}
std::optional<daemon_wrapper> perf_wrapper() {
  const char *out = getenv("KX_BENCH_PERF");
  if (!out) return std::nullopt;
  return daemon_wrapper{"/usr/bin/perf", {"record", "-q", "-e", "cpu-clock", "-F", "4000", "--call-graph", "dwarf", "-o", out}};
}

// One daemon from its start to its applied configuration and its stop, the
// daemon's work tree under /tmp cleared first (a router's after a reboot):
// every run downloads and converts its lists anew. With a wrapper the daemon
// runs under it.
apply_figures apply_once(sandbox &sb, const std::string &config, const std::optional<daemon_wrapper> &wrapper = std::nullopt) {
  apply_figures f;
  net_test::sh("rm -rf " + sb.tmp_dir() + "/kestrelix");
  sb.write_config(config);
  const std::string periods = "KX_TEST_PERIOD_DIVISOR=" + std::to_string(kRealPeriods);
  const size_t log_from = log_size();
  pid_t started = -1;
  if (wrapper) {
    std::vector<std::string> args = wrapper->args;
    args.insert(args.end(), {KX_BINARY, "daemon"});
    started = sb.start_program(wrapper->program, args, {periods});
  } else {
    started = sb.start({"daemon"}, {}, kRealPeriods);
  }
  const pid_t pid = wrapper && started > 0 ? wrapped_daemon(started) : started;
  if (pid <= 0) {
    f.why = "the daemon did not start";
    return f;
  }
  daemon_watch watch(pid, log_from);
  const bool applied = watch.wait_applied(kApplyWaitMs);
  const std::string status = "\n" + read_text("/proc/" + std::to_string(pid) + "/status");
  watch.stop();
  f.peak_kb = status_kb(status, "VmHWM");
  f.apply_s = watch.apply_seconds();
  f.phase_kb = watch.phase_peaks_kb();
  f.cpu_s = watch.cpu_until_applied();
  f.own_cpu_s = watch.own_cpu_until_applied();
  f.phase_cpu_s = watch.phase_cpu_s();
  f.lines = watch.lines();
  for (const std::string &line : f.lines)
    if (line.rfind(kBatchLine, 0) == 0) f.batch_commands = std::max(f.batch_commands, atoi(line.c_str() + strlen(kBatchLine)));
  f.largest_ruleset = largest_file(sb.tmp_dir() + "/kestrelix/rulesets", ".json");
  f.sets = router_sandbox::kestrelix_set_names();
  kill(pid, SIGTERM);
  const int exit_status = sb.wait_exit(started, kStopWaitMs);
  f.ok = applied && f.peak_kb > 0 && f.apply_s > 0 && f.cpu_s > 0 && exit_status == 0;
  if (!applied) f.why = "the apply did not complete:\n" + daemon_sandbox::log_of(pid);
  else if (exit_status != 0) f.why = "the daemon did not stop in order (" + std::to_string(exit_status) + ")";
  return f;
}

struct nft_figures {
  bool ok = false;
  double seconds = 0, cpu_s = 0, peak_kb = 0;
};

// `nft -f path`: its wall time, CPU time and peak resident size; killed past
// the wait.
nft_figures nft_file(const std::string &path) {
  nft_figures f;
  const auto start = steady::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("nft", "nft", "-f", path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid < 0) return f;
  const auto end = start + std::chrono::milliseconds(kNftWaitMs);
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t r = wait4(pid, &status, WNOHANG, &usage);
    if (r == pid) break;
    if (r < 0) return f;
    if (steady::now() >= end) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  f.seconds = std::chrono::duration<double>(steady::now() - start).count();
  f.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  f.peak_kb = static_cast<double>(usage.ru_maxrss);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

// How the reference writes the elements of a set.
enum class element_text { command_per_range, one_statement };

// The range list's sets as text in a fresh table, each of `filled` filled
// with all ranges (one "add element" per range, or one for them all), run by
// `nft -f` and removed again.
nft_figures nft_text_reference(const std::string &dir, const std::vector<std::string> &declared,
                               const std::vector<std::string> &filled, const std::vector<std::string> &ranges,
                               element_text form = element_text::command_per_range) {
  const std::string path = dir + "/reference.nft";
  {
    std::ofstream out(path);
    out << "add table inet kxref\n";
    for (const std::string &set : declared) out << "add set inet kxref " << set << " " << kSetSpec << "\n";
    for (const std::string &set : filled) {
      if (form == element_text::command_per_range) {
        for (const std::string &r : ranges) out << "add element inet kxref " << set << " { " << r << " }\n";
        continue;
      }
      out << "add element inet kxref " << set << " { ";
      for (size_t i = 0; i < ranges.size(); ++i) out << (i ? ", " : "") << ranges[i];
      out << " }\n";
    }
  }
  net_test::sh("nft delete table inet kxref 2>/dev/null");
  nft_figures f = nft_file(path);
  if (net_test::sh("nft delete table inet kxref") != 0) f.ok = false;
  unlink(path.c_str());
  return f;
}

std::string loopback_url(const http_test::peer &peer) { return "http://127.0.0.1:" + std::to_string(peer.port()); }

// The daemon's settings of these runs: its step lines logged, the service
// API on loopback (the daemon finds the direct route working and downloads
// the lists over it).
std::string bench_settings(const http_test::peer &api) {
  const std::string base = loopback_url(api);
  return "\nconfig settings 'settings'\n\toption log_level 'debug'\n\toption api 'v1'\n\toption api_base '" + base +
         "/api'\n\toption api_fallback_base '" + base + "/fb'\n";
}

// The two VPN sections; their interfaces do not exist (the daemon defers
// them). Short names keep today's element lines under the batch's cap.
std::string vpn_sections(const http_test::peer &server) {
  const std::string base = loopback_url(server);
  return "\nconfig section 'vd'\n\toption connection_type 'vpn'\n\toption interface 'wg31'\n"
         "\tlist user_domain_lists '" + base + "/fixture/d'\n"
         "\nconfig section 'vr'\n\toption connection_type 'vpn'\n\toption interface 'wg32'\n"
         "\tlist user_subnet_lists '" + base + "/fixture/r'\n";
}

// A proxy section with FakeIP (a local SOCKS proxy nothing needs to reach)
// steering one downloaded subnet list. The engine stand-in reads every rule
// set at its start, as the engine does: a big one takes it longer than the
// router's usual 5 s.
std::string fakeip_section(const http_test::peer &server) {
  return "\nconfig engine 'engine'\n\toption singbox_startup_timeout '120'\n"
         "\nconfig section 'fk'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
         "\toption proxy_string 'socks5://127.0.0.1:1080#fk'\n\toption disable_fakeip '0'\n"
         "\tlist user_subnet_lists '" + loopback_url(server) + "/fixture/f'\n";
}

// A VPN section steering one local rule-set file, the one
// write_local_ruleset() writes.
constexpr const char *kLocalRuleset = "vpn-subnets.json";
std::string vpn_list_section() {
  return std::string("\nconfig section 'vl'\n\toption connection_type 'vpn'\n\toption interface 'wg33'\n"
                     "\tlist user_subnet_lists '/etc/kestrelix/lists/") + kLocalRuleset + "'\n";
}

// The router of a run: the sandbox entered, with the fixture server that
// serves the lists and the service API stand-in on its loopback.
struct list_router {
  sandbox sb;
  router_sandbox::dnsmasq_reaper reaper{sb};
  std::string fixtures;
  http_test::peer server, api;

  // false, the run skipped with the reason, when a part did not start.
  bool enter(benchmark::State &state) {
    if (!bench_enter_router_sandbox(sb, state)) return false;
    fixtures = http_test::temp_dir();
    server = http_test::start_fixture_server(fixtures);
    api = http_test::start_http();
    if (server.ok() && api.ok()) return true;
    state.SkipWithError("the fixture server or the API stand-in did not start");
    return false;
  }
  // The router's configuration with these runs' settings and `sections`.
  std::string config(const std::string &sections) const { return read_text(sb.config()) + bench_settings(api) + sections; }
  bool serve(const char *name, const std::vector<std::string> &entries) const {
    return http_test::write_fixture(fixtures, name, big_lists::text(entries));
  }
};

// The CIDRs as the local rule set of vpn_list_section(), one rule's
// ip_cidr list.
bool write_local_ruleset(const list_router &router, const std::vector<std::string> &cidrs) {
  const std::string dir = router.sb.state_dir() + "/lists";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(dir + "/" + kLocalRuleset, std::ios::trunc);
  out << R"({"version":3,"rules":[{"ip_cidr":[)";
  for (size_t i = 0; i < cidrs.size(); ++i) out << (i ? ",\"" : "\"") << cidrs[i] << '"';
  out << "]}]}\n";
  return static_cast<bool>(out.flush());
}

std::string with_prefix(const std::vector<std::string> &names, const char *prefix) {
  for (const std::string &n : names)
    if (n.rfind(prefix, 0) == 0) return n;
  return "";
}

void BM_BigListApply(benchmark::State &state) {
  list_router router;
  if (!router.enter(state)) return;
  const std::vector<std::string> names = big_lists::fitting(big_lists::host_names(kNamePool, kSeed), kListBytes);
  const std::vector<std::string> ranges = big_lists::fitting(big_lists::ranges(kRangePool, kSeed), kListBytes);
  auto serve = [&](size_t count) {
    return router.serve("d", {names.begin(), names.begin() + std::min(count, names.size())}) &&
           router.serve("r", {ranges.begin(), ranges.begin() + std::min(count, ranges.size())});
  };
  const std::string config = router.config(vpn_sections(router.server));

  apply_figures small, big;
  nft_figures one_set, two_sets;
  for (auto _ : state) {
    if (!serve(kSmallEntries)) break;
    small = apply_once(router.sb, config);
    if (!serve(SIZE_MAX)) break;
    big = apply_once(router.sb, config, heaptrack_wrapper());
    const std::string usrl = with_prefix(big.sets, "usrl_");
    if (!big.ok) break;
    if (usrl.empty()) {
      big.ok = false;
      big.why = "the range list's usrl_ set is not in the table";
      break;
    }
    one_set = nft_text_reference(router.fixtures, {usrl}, {usrl}, ranges);
    two_sets = nft_text_reference(router.fixtures, {usrl, "rs_" + usrl}, {usrl, "rs_" + usrl}, ranges);
  }
  if (!small.ok || !big.ok) {
    state.SkipWithError(("10-entry lists: " + (small.ok ? std::string("applied") : small.why) +
                         "\nbig lists: " + (big.ok ? std::string("applied") : big.why))
                            .c_str());
    return;
  }
  if (!one_set.ok || !two_sets.ok || big.largest_ruleset <= 0) {
    state.SkipWithError("nft -f of the reference failed, or the apply wrote no rule set");
    return;
  }
  const double extra_kb = big.peak_kb - small.peak_kb;
  state.counters["domains"] = static_cast<double>(names.size());
  state.counters["ranges"] = static_cast<double>(ranges.size());
  state.counters["largest_ruleset_kb"] = big.largest_ruleset / 1024;
  state.counters["peak_kb"] = big.peak_kb;
  state.counters["small_peak_kb"] = small.peak_kb;
  state.counters["peak_extra_kb"] = extra_kb;
  state.counters["peak_extra_to_largest_ruleset"] = extra_kb * 1024 / big.largest_ruleset;
  state.counters["apply_s"] = big.apply_s;
  state.counters["small_apply_s"] = small.apply_s;
  state.counters["nft_f_s"] = one_set.seconds;
  state.counters["nft_f_peak_kb"] = one_set.peak_kb;
  state.counters["apply_to_nft_f"] = big.apply_s / one_set.seconds;
  state.counters["nft_f_two_sets_s"] = two_sets.seconds;
  state.counters["apply_to_nft_f_two_sets"] = big.apply_s / two_sets.seconds;
  state.counters["nft_batch_commands"] = big.batch_commands;
  state.counters["small_nft_batch_commands"] = small.batch_commands;
  for (size_t p = 0; p < kPhaseCount; ++p)
    state.counters[std::string("phase_") + kPhases[p].name + "_kb"] = big.phase_kb[p];
}
BENCHMARK(BM_BigListApply)->Unit(benchmark::kSecond)->Iterations(1);

constexpr size_t kRowCidrs = 200000;
constexpr int kRowRuns = 3;

// The element loads of a whole list (`intervals` of them) the daemon logged:
// the sets it filled with the list.
int list_loads(const std::vector<std::string> &lines, size_t intervals) {
  const std::string loaded = "[nft_manager] Loaded " + std::to_string(intervals) + " intervals into set ";
  int n = 0;
  for (const std::string &line : lines) n += line.rfind(loaded, 0) == 0;
  return n;
}

// A row of one section steering a list of 200,000 IPv4 CIDRs, against the
// same section with a 1-CIDR list: what differs between the rows is the
// section and how its list reaches the router.
struct subnet_list_row {
  const char *name;  // the counters' prefix
  // The section steering the list, in the router's configuration.
  std::string (*section)(const list_router &router);
  // Puts the list where the section finds it; false when it cannot.
  bool (*provide)(const list_router &router, const std::vector<std::string> &cidrs);
};

// One run of a row: the two applies and the references beside them, each
// figure a named counter; empty, with the reason in `why`, when a part
// failed.
std::map<std::string, double> subnet_list_run(list_router &router, const subnet_list_row &row, const std::string &config,
                                              const std::vector<std::string> &cidrs, bool profiled, std::string &why) {
  const apply_figures small = row.provide(router, {cidrs.front()}) ? apply_once(router.sb, config) : apply_figures{};
  const apply_figures big =
      small.ok && row.provide(router, cidrs) ? apply_once(router.sb, config, profiled ? perf_wrapper() : std::nullopt) : apply_figures{};
  const std::string usrl = with_prefix(big.sets, "usrl_");
  if (!small.ok || !big.ok || usrl.empty()) {
    // An apply that did not start says so: its list could not be written.
    why = "1-CIDR list: " + (small.ok ? std::string("applied") : small.why.empty() ? "not written" : small.why) +
          "\n200,000-CIDR list: " + (big.ok ? std::string("the list's usrl_ set is not in the table") : big.why.empty() ? "not applied" : big.why);
    return {};
  }
  const nft_figures per_range = nft_text_reference(router.fixtures, {usrl}, {usrl}, cidrs);
  const nft_figures one_statement = nft_text_reference(router.fixtures, {usrl}, {usrl}, cidrs, element_text::one_statement);
  const kernel_insert_floor::figures insert = kernel_insert_floor::measure(cidrs, kSetSpec);
  if (!per_range.ok || !one_statement.ok || per_range.cpu_s <= 0 || one_statement.cpu_s <= 0 || !insert.ok) {
    why = "nft -f of a reference, or the kernel's own insert, failed";
    return {};
  }
  const std::string p = std::string(row.name) + "_";
  const double extra = big.cpu_s - small.cpu_s;
  std::map<std::string, double> c = {
      {p + "cidrs", static_cast<double>(cidrs.size())},
      {p + "intervals", static_cast<double>(insert.intervals)},
      {p + "sets_loaded_with_list", list_loads(big.lines, insert.intervals)},
      {p + "cpu_s", big.cpu_s},
      {p + "small_cpu_s", small.cpu_s},
      {p + "extra_cpu_s", extra},
      {p + "extra_own_cpu_s", big.own_cpu_s - small.own_cpu_s},
      {p + "nft_f_cpu_s", per_range.cpu_s},
      {p + "extra_cpu_to_nft_f", extra / per_range.cpu_s},
      {p + "nft_f_one_statement_cpu_s", one_statement.cpu_s},
      {p + "extra_cpu_to_nft_f_one_statement", extra / one_statement.cpu_s},
      {p + "kernel_insert_chunked_cpu_s", insert.chunked_cpu_s},
      {p + "kernel_insert_one_batch_cpu_s", insert.one_batch_cpu_s},
      {p + "kernel_insert_cpu_s", insert.floor_cpu_s()},
      {p + "kernel_insert_to_nft_f_one_statement", insert.floor_cpu_s() / one_statement.cpu_s},
      {p + "extra_cpu_to_kernel_insert", extra / insert.floor_cpu_s()},
      {p + "apply_s", big.apply_s},
      {p + "small_apply_s", small.apply_s},
      {p + "peak_extra_kb", big.peak_kb - small.peak_kb},
  };
  for (size_t ph = 0; ph < kPhaseCount; ++ph)
    c[p + "extra_cpu_" + kPhases[ph].name + "_s"] = big.phase_cpu_s[ph] - small.phase_cpu_s[ph];
  return c;
}

// The row's runs, each figure the median of its runs (a ratio is taken
// within each run, then its median). state.range(0): 1 holds a listener of
// the nftables group in a namespace of its own for the whole row (see
// foreign_nft_listener.h), 0 leaves the machine as it is.
void run_subnet_list_row(benchmark::State &state, const subnet_list_row &row) {
  list_router router;
  if (!router.enter(state)) return;
  std::optional<foreign_nft_listener> listener;
  if (state.range(0) == 1 && !listener.emplace().ok()) return state.SkipWithError("cannot hold a listener of the nftables group");
  const std::vector<std::string> cidrs = big_lists::ranges(kRowCidrs, kSeed);
  const std::string config = router.config(row.section(router));
  std::map<std::string, std::vector<double>> runs;
  for (auto _ : state)
    for (int run = 0; run < kRowRuns; ++run) {
      std::string why;
      const std::map<std::string, double> figures = subnet_list_run(router, row, config, cidrs, run == 0, why);
      if (figures.empty()) return state.SkipWithError(why.c_str());
      for (const auto &[name, value] : figures) runs[name].push_back(value);
    }
  for (auto &[name, values] : runs) {
    std::sort(values.begin(), values.end());
    state.counters[name] = values[values.size() / 2];
  }
}

// A proxy section with FakeIP steering one downloaded list.
void BM_FakeipSubnetListApply(benchmark::State &state) {
  run_subnet_list_row(state, {"fakeip", [](const list_router &r) { return fakeip_section(r.server); },
                              [](const list_router &r, const std::vector<std::string> &cidrs) { return r.serve("f", cidrs); }});
}
BENCHMARK(BM_FakeipSubnetListApply)->Unit(benchmark::kSecond)->Iterations(1)->Arg(0)->Arg(1);

// A VPN section (FakeIP off) steering one local rule-set file.
void BM_VpnSubnetListApply(benchmark::State &state) {
  run_subnet_list_row(state, {"vpn", [](const list_router &) { return vpn_list_section(); }, write_local_ruleset});
}
BENCHMARK(BM_VpnSubnetListApply)->Unit(benchmark::kSecond)->Iterations(1)->Arg(0)->Arg(1);

}  // namespace
