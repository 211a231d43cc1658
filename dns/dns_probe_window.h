// Probes of ranked candidates, a few at a time and in rank order, for a
// caller that walks the ranking and takes the first candidate that answers.
// A candidate's answer is known as soon as its own probe ends, so a lower-
// ranked candidate that answers waits only for the higher-ranked probes still
// running, and the choice is the one a walk probing one after another makes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "core/worker_thread.h"

// Listener probes at once during a candidate walk: each probe asks several
// test hosts on threads of its own, so a router carries a few at a time.
constexpr size_t DNS_CANDIDATE_PROBES_AT_ONCE = 4;

class dns_probe_window {
 public:
  using probe_fn = std::function<bool(size_t)>;
  // `probe(i)` for i below `count`; none starts until allowed. At most
  // `width` run at once, each on a worker thread of the window; a window of
  // width 1 (or one whose threads cannot start) probes on the caller's thread.
  dns_probe_window(size_t count, size_t width, probe_fn probe);
  // Starts no further probe and waits for the running ones.
  ~dns_probe_window();
  dns_probe_window(const dns_probe_window &) = delete;
  dns_probe_window &operator=(const dns_probe_window &) = delete;

  // Probes below `end` may start, in rank order, ahead of the walk.
  void allow(size_t end);
  // The answer of probe i; allows it and waits for it.
  bool answer(size_t i);

 private:
  void work();

  enum class state { waiting, running, answered, failed };
  const probe_fn probe_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<state> states_;
  size_t allowed_ = 0;
  size_t next_ = 0;
  bool stopping_ = false;
  std::vector<joinable_thread> workers_;
};
