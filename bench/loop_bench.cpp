// Event-loop benchmark: 10,000 one-shot timers armed and fired per iteration;
// the counter `per_timer` is the cost of one timer (arm, order, fire).
#include "platform/loop.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr int kTimers = 10000;

struct counted_timer : uloop_timeout {
  static int fired;
  counted_timer() {
    cb = [](uloop_timeout *) {
      if (++fired == kTimers)
        uloop_end();
    };
  }
};
int counted_timer::fired = 0;

void report(benchmark::State &state) {
  state.SetItemsProcessed(state.iterations() * kTimers);
  state.counters["per_timer"] = benchmark::Counter(double(state.iterations()) * kTimers,
                                                   benchmark::Counter::kIsRate |
                                                       benchmark::Counter::kInvert);
}

// Armed with uloop_timeout_set(0): all due at once, fired in arming order.
void BM_LoopTimersArmedAndFired(benchmark::State &state) {
  uloop_init();
  std::vector<counted_timer> timers(kTimers);
  for (auto _ : state) {
    counted_timer::fired = 0;
    for (auto &t : timers)
      uloop_timeout_set(&t, 0);
    uloop_run();
    if (counted_timer::fired != kTimers)
      state.SkipWithError("not every timer fired");
  }
  report(state);
  uloop_done();
}
BENCHMARK(BM_LoopTimersArmedAndFired)->Unit(benchmark::kMillisecond);

// Deadlines in shuffled order (all already passed), so every arm is an ordered
// insert into a full queue rather than an append.
void BM_LoopTimersShuffledDeadlines(benchmark::State &state) {
  uloop_init();
  std::vector<counted_timer> timers(kTimers);
  std::vector<int64_t> due(kTimers);
  std::iota(due.begin(), due.end(), 1);
  std::shuffle(due.begin(), due.end(), std::mt19937(42));
  for (auto _ : state) {
    counted_timer::fired = 0;
    for (int i = 0; i < kTimers; i++) {
      timers[i].due_ms = due[i];
      uloop_timeout_add(&timers[i]);
    }
    uloop_run();
    if (counted_timer::fired != kTimers)
      state.SkipWithError("not every timer fired");
  }
  report(state);
  uloop_done();
}
BENCHMARK(BM_LoopTimersShuffledDeadlines)->Unit(benchmark::kMillisecond);

} // namespace
