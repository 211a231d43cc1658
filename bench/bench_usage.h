// CPU time and context switches of the benchmark's own thread, for figures
// taken on a shared machine.
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <string>

// The measuring thread's CPU time and context switches over the timed runs:
// a run that waits (voluntary switches) or is pushed off a busy machine
// (involuntary ones) shows a wall time well above its CPU time.
struct thread_usage {
  double cpu_ms = 0, waits = 0, preempted = 0;
  int runs = 0;
  static thread_usage now() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    thread_usage u;
    u.cpu_ms = (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
    u.waits = static_cast<double>(r.ru_nvcsw);
    u.preempted = static_cast<double>(r.ru_nivcsw);
    return u;
  }
  void add_since(const thread_usage &start) {
    const thread_usage end = now();
    cpu_ms += end.cpu_ms - start.cpu_ms;
    waits += end.waits - start.waits;
    preempted += end.preempted - start.preempted;
    ++runs;
  }
  // Counters "cpu_ms_per_<unit>", "waits_per_<unit>", "preempted_per_<unit>".
  void report(benchmark::State &state, const char *unit) const {
    if (runs == 0) return;
    state.counters[std::string("cpu_ms_per_") + unit] = cpu_ms / runs;
    state.counters[std::string("waits_per_") + unit] = waits / runs;
    state.counters[std::string("preempted_per_") + unit] = preempted / runs;
  }
};
