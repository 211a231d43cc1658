#include "cpu_cost.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// A round repeats the work until it took this long.
constexpr double kRoundMs = 25;
constexpr int kRounds = 3;

double ms_of(const timeval &t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// This thread's time and that of the processes it started and waited for.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6 + ms_of(children.ru_utime) +
         ms_of(children.ru_stime);
}

// The time per run of one round.
double round_ms(const cpu_work &work) {
  double total = 0;
  int runs = 0;
  do {
    cpu_clock clock;
    clock.restart();
    work(clock);
    total += clock.elapsed_ms();
    ++runs;
  } while (total < kRoundMs);
  return total / runs;
}

}  // namespace

void cpu_clock::restart() { start_ms_ = cpu_ms(); }

double cpu_clock::elapsed_ms() const { return cpu_ms() - start_ms_; }

double cpu_cost_ratio(const cpu_work &crafted, const cpu_work &benign) {
  double crafted_ms = HUGE_VAL, benign_ms = HUGE_VAL;
  for (int round = 0; round < kRounds; ++round) {
    benign_ms = std::min(benign_ms, round_ms(benign));
    crafted_ms = std::min(crafted_ms, round_ms(crafted));
  }
  const double ratio = crafted_ms / std::max(benign_ms, 1e-6);
  if (getenv("KX_COST_FIGURES"))
    fprintf(stderr, "cost: crafted %.2f ms, benign %.2f ms, ratio %.2f\n", crafted_ms, benign_ms, ratio);
  return ratio;
}
