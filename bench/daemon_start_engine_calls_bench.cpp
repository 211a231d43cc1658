// The engine processes a daemon start runs, counted from the sing-box
// stand-in's own record of its calls, for a large router (64 URL-test
// sections of 50 proxy links each): a cold start (nothing known of the
// binary) and a warm restart (same configuration, same binary), once on a
// router whose sing-box came from its package (as the daemon installs it:
// the version is read from the package database) and once with a bare
// binary (the version is asked of the binary, one call more on a cold
// start, kept with the probes). Counted are
// the calls before the engine's own start ("run -C /tmp/kestrelix/sing-box.d";
// a temporary engine, such as the DNS pre-flight's, is a call) and, among
// all calls, the capability probes. Counters: "cold_before_start",
// "cold_probes", "cold_beyond_probes" (the calls before the engine's start
// that are no probe; target <= 3 with the package), "warm_before_start"
// (target <= 1), "warm_probes", and the warm restart's time to its first
// applied configuration against the cold start's in the same run
// ("warm_to_cold_time"). Run it in the router sandbox:
//   tests/sandbox/run --build build/test env KX_TEST_SANDBOX=1 build/test/bench/daemon_start_engine_calls_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench/bench_router_sandbox.h"
#include "tests/apply/router_sandbox.h"
#include "tests/daemon/daemon_sandbox.h"

namespace {

using daemon_sandbox::large_urltest_sections;
using daemon_sandbox::read_text;
using daemon_sandbox::sandbox;
using daemon_sandbox::write_text;

constexpr int kApplyWaitMs = 600000;  // 3200 links under the sanitizers on a busy machine
constexpr int kStopWaitMs = 60000;
constexpr int kPackaged = 1;
constexpr int kBareBinary = 0;
// The package database entry of the stand-in's version (its default).
constexpr char kSingboxPackage[] = "P:sing-box\nV:1.14.0-r1\nA:x86_64\n\n";

struct start_figures {
  bool ok = false;
  int before_start = 0;
  int probes = 0;
  int probes_before_start = 0;
  double ms = 0;  // from the start to the first applied configuration
};

start_figures count_calls(const std::string &record) {
  start_figures f;
  const std::string text = read_text(record);
  bool started = false;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("run -C /tmp/kestrelix/sing-box.d ", 0) == 0) started = true;
    if (!started) ++f.before_start;
    if (line.rfind("check -c /tmp/kx-", 0) == 0 && line.find("-probe-") != std::string::npos) {
      ++f.probes;
      if (!started) ++f.probes_before_start;
    }
  }
  return f;
}

// One daemon run up to its first applied configuration, then its stop.
start_figures run_once(sandbox &sb) {
  const std::string record = sb.state_dir() + "/singbox.calls";
  unlink(record.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = sb.start({"daemon"}, {"KX_SINGBOX_CALLS=/etc/kestrelix/singbox.calls"});
  if (pid <= 0) return {};
  const bool applied = sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWaitMs);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  kill(pid, SIGTERM);
  const bool stopped = sb.wait_exit(pid, kStopWaitMs) == 0;
  start_figures f = count_calls(record);
  f.ok = applied && stopped;
  f.ms = ms;
  return f;
}

void BM_EngineProcessesPerDaemonStart(benchmark::State &state) {
  sandbox sb;
  router_sandbox::dnsmasq_reaper reaper(sb);
  if (!bench_enter_router_sandbox(sb, state)) return;
  sb.write_config(read_text(sb.config()) + large_urltest_sections());
  if (state.range(0) == kPackaged) write_text(sb.package_db(), kSingboxPackage);
  start_figures cold, warm;
  for (auto _ : state) {
    cold = run_once(sb);
    warm = run_once(sb);
  }
  if (!cold.ok || !warm.ok) {
    state.SkipWithError("a daemon start did not apply or stop");
    return;
  }
  state.counters["cold_before_start"] = cold.before_start;
  state.counters["cold_probes"] = cold.probes;
  state.counters["cold_beyond_probes"] = cold.before_start - cold.probes_before_start;
  state.counters["warm_before_start"] = warm.before_start;
  state.counters["warm_probes"] = warm.probes;
  if (cold.ms > 0) state.counters["warm_to_cold_time"] = warm.ms / cold.ms;
}
BENCHMARK(BM_EngineProcessesPerDaemonStart)
    ->ArgName("packaged")
    ->Arg(kPackaged)
    ->Arg(kBareBinary)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
