// What a piece of work costs in CPU time, and the ratio of two such costs:
// a reader given input crafted to be slow against input of the same size
// that is not. A cost test holds this ratio beside the work a reader counts
// itself: a scan written as a plain loop where the reader is called is
// counted nowhere, but it is timed. The time is the calling thread's and
// that of the processes it started (a process per item is a cost like a
// scan per item), so the other processes of a busy machine do not move it;
// each figure is the least of a few rounds, each repeating the work until
// it took long enough to read, the crafted and the benign rounds taken in
// turn, so a round slowed by the machine (a cold cache, a busy sibling
// core) does not set it.
#pragma once

#include <functional>

// Given to the work: a run that must prepare its input (a package to edit,
// a file to read) restarts the clock once it is ready.
class cpu_clock {
 public:
  void restart();
  double elapsed_ms() const;

 private:
  double start_ms_ = 0;
};

using cpu_work = std::function<void(cpu_clock &)>;

// The time of one run of `crafted` over the time of one run of `benign`.
// With $KX_COST_FIGURES set, both times and the ratio go to standard error
// (to see how far a test is from its bound).
double cpu_cost_ratio(const cpu_work &crafted, const cpu_work &benign);

// The ratio a cost test holds: a reader that looks up what it kept costs a
// few times more on crafted input at most, a scan per item tens to
// hundreds of times more at the sizes the tests use.
constexpr double CPU_COST_RATIO_MAX = 10;
