// The daemon's resident memory once the apply of a large router is over: the
// real daemon in the router sandbox (engine stand-ins, the bus broker
// stand-in), 64 URL-test sections of 50 proxy links each, read from
// /proc/<pid>/status 3 s after the daemon's loop reported its start-up
// rebuild complete. Counters: "idle_rss_kb", "idle_anon_kb" (VmRSS and
// RssAnon) and "idle_threads" of that daemon; the same of the sandbox's small
// router (its two sections) started the same way in the same run
// ("small_rss_kb", "small_anon_kb"); the large router's figure against two
// references: "rss_to_budget" (the 20 MiB budget of an idle daemon; target
// <= 1) and "rss_to_small_router" (the small router's idle RSS of this run,
// which holds what every daemon keeps whatever its configuration). Run it in
// the router sandbox:
//   tests/sandbox/run --build build/release env KX_TEST_SANDBOX=1 build/release/bench/idle_memory_after_apply_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench/bench_router_sandbox.h"
#include "tests/apply/router_sandbox.h"
#include "tests/daemon/daemon_sandbox.h"

namespace {

using daemon_sandbox::large_urltest_sections;
using daemon_sandbox::read_text;
using daemon_sandbox::sandbox;

constexpr int kApplyWaitMs = 600000;  // 3200 links on a busy machine
constexpr int kStopWaitMs = 60000;
constexpr auto kIdleAfterApply = std::chrono::seconds(3);
constexpr double kBudgetKb = 20 * 1024;
// The daemon's periods as on a router: the idle figure is taken after the
// apply, not after timers run twenty times as often.
constexpr int kRealPeriods = 1;
// The loop's own line once it has joined the worker that applied.
const char *const kApplyDone = "[daemon] Config rebuild completed";

struct idle_figures {
  bool ok = false;
  double rss_kb = 0, anon_kb = 0, threads = 0;
};

// A "Name:   value kB" field of /proc/<pid>/status, -1 when absent.
double status_field(const std::string &status, const std::string &name) {
  const size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::stod(status.substr(at + name.size() + 2));
}

// One daemon up to its applied configuration, its memory 3 s later, its stop.
idle_figures idle_after_apply(sandbox &sb, const std::string &config) {
  sb.write_config(config);
  const pid_t pid = sb.start({"daemon"}, {}, kRealPeriods);
  if (pid <= 0) return {};
  idle_figures f;
  if (sandbox::wait_for(pid, kApplyDone, kApplyWaitMs)) {
    std::this_thread::sleep_for(kIdleAfterApply);
    const std::string status = "\n" + read_text("/proc/" + std::to_string(pid) + "/status");
    f.rss_kb = status_field(status, "VmRSS");
    f.anon_kb = status_field(status, "RssAnon");
    f.threads = status_field(status, "Threads");
    f.ok = f.rss_kb > 0 && f.anon_kb > 0;
  }
  kill(pid, SIGTERM);
  if (sb.wait_exit(pid, kStopWaitMs) != 0) f.ok = false;
  return f;
}

void BM_IdleMemoryAfterLargeApply(benchmark::State &state) {
  sandbox sb;
  router_sandbox::dnsmasq_reaper reaper(sb);
  if (!bench_enter_router_sandbox(sb, state)) return;
  // On a router the bus is there: the daemon serves its status through it.
  const pid_t ubusd = daemon_sandbox::spawn_ubusd(sb.bus_socket());
  const std::string small_router = read_text(sb.config());
  idle_figures small, large;
  for (auto _ : state) {
    small = idle_after_apply(sb, small_router);
    large = idle_after_apply(sb, small_router + large_urltest_sections());
  }
  daemon_sandbox::stop_process(ubusd);
  if (!small.ok || !large.ok) {
    state.SkipWithError("a daemon did not apply, could not be read or did not stop");
    return;
  }
  state.counters["idle_rss_kb"] = large.rss_kb;
  state.counters["idle_anon_kb"] = large.anon_kb;
  state.counters["idle_threads"] = large.threads;
  state.counters["small_rss_kb"] = small.rss_kb;
  state.counters["small_anon_kb"] = small.anon_kb;
  state.counters["rss_to_budget"] = large.rss_kb / kBudgetKb;
  state.counters["rss_to_small_router"] = large.rss_kb / small.rss_kb;
}
BENCHMARK(BM_IdleMemoryAfterLargeApply)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
