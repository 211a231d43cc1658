// Ranked probes a few at a time: the window stays full while the walk waits
// for an answer that is still running, never runs more than its width, and
// the answers are those of the probes themselves.
#include "dns/dns_probe_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/worker_thread.h"

namespace {

// Far beyond any scheduling delay: reached only when the window starves.
constexpr auto kStarved = std::chrono::seconds(30);

// Probes that hold until as many run at once as the window may run (or no
// further probe is left to start), so the most that ever ran together is
// the window's real width.
struct overlap_probes {
  std::mutex mutex;
  std::condition_variable changed;
  size_t width, total, started = 0, running = 0, most = 0;
  bool starved = false;

  overlap_probes(size_t w, size_t n) : width(w), total(n) {}
  bool probe(size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    ++started;
    most = std::max(most, ++running);
    changed.notify_all();
    if (!changed.wait_for(lock, kStarved, [this] { return running >= width || started == total; }))
      starved = true;
    --running;
    return i % 3 == 2;
  }
};

TEST(DnsProbeWindow, RunsAsManyProbesAsItsWidthWhileTheWalkWaits) {
  for (size_t width : {2, 4}) {
    const size_t n = 4 * width + 1;
    overlap_probes probes(width, n);
    std::vector<bool> answers;
    {
      dns_probe_window window(n, width, [&probes](size_t i) { return probes.probe(i); });
      window.allow(n);
      for (size_t i = 0; i < n; ++i) answers.push_back(window.answer(i));
    }
    EXPECT_FALSE(probes.starved) << "width " << width;
    EXPECT_EQ(probes.most, width) << "width " << width;
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(answers[i], i % 3 == 2) << "width " << width << " probe " << i;
  }
}

// Each probe holds until the one ranked after it has started: whenever the
// walk waits for an answer still running, the window must go on starting the
// next probes by itself, or the chain stalls.
TEST(DnsProbeWindow, TheNextProbeStartsWhileTheWalkWaitsForARunningOne) {
  constexpr size_t kProbes = 6;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> started(kProbes, false), saw_next(kProbes, true);
  dns_probe_window window(kProbes, 2, [&](size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    started[i] = true;
    changed.notify_all();
    if (i + 1 < kProbes) saw_next[i] = changed.wait_for(lock, kStarved, [&] { return started[i + 1]; });
    return i == kProbes - 1;
  });
  window.allow(kProbes);
  for (size_t i = 0; i < kProbes; ++i) EXPECT_EQ(window.answer(i), i == kProbes - 1) << i;
  for (size_t i = 0; i < kProbes; ++i) EXPECT_TRUE(saw_next[i]) << i;
}

// A window of one, and a wider one whose first thread the system refuses,
// probe on the walk's own thread, in the walk's order.
TEST(DnsProbeWindow, WithoutWorkersTheWalkProbesInOrderOnItsOwnThread) {
  struct row {
    const char *what;
    size_t width;
    bool refuse_thread;
  };
  for (const row &r : {row{"a window of one", 1, false}, row{"a refused thread", 4, true}}) {
    std::vector<size_t> order;
    const std::thread::id walk = std::this_thread::get_id();
    bool same_thread = true;
    if (r.refuse_thread) worker_thread_fail_next_create_for_tests(EAGAIN);
    dns_probe_window window(3, r.width, [&](size_t i) {
      same_thread = same_thread && std::this_thread::get_id() == walk;
      order.push_back(i);
      return i == 2;
    });
    window.allow(3);
    EXPECT_FALSE(window.answer(0)) << r.what;
    EXPECT_FALSE(window.answer(1)) << r.what;
    EXPECT_TRUE(window.answer(2)) << r.what;
    EXPECT_TRUE(same_thread) << r.what;
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2})) << r.what;
  }
}

}  // namespace
