// A joinable thread whose start reports a refused thread as a result: the
// body runs once on its own thread, a refused start runs nothing, and an
// owner that goes away waits for its thread.
#include "core/worker_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace {

TEST(JoinableThread, RunsTheBodyOnItsOwnThreadAndJoins) {
  const pthread_t caller = pthread_self();
  std::atomic<int> runs{0};
  std::atomic<bool> elsewhere{false};
  joinable_thread t;
  ASSERT_EQ(t.start([&] {
    elsewhere = !pthread_equal(pthread_self(), caller);
    ++runs;
  }), 0);
  EXPECT_TRUE(t.joinable());
  t.join();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(elsewhere.load());
  t.join();  // nothing left to wait for
}

TEST(JoinableThread, ARefusedStartIsAResultAndRunsNothing) {
  std::atomic<int> runs{0};
  joinable_thread t;
  worker_thread_fail_next_create_for_tests(EAGAIN);
  EXPECT_EQ(t.start([&] { ++runs; }), EAGAIN);
  EXPECT_FALSE(t.joinable());
  t.join();
  EXPECT_EQ(runs.load(), 0);
  // The failure was for one start only.
  ASSERT_EQ(t.start([&] { ++runs; }), 0);
  t.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(JoinableThread, TheOwnerWaitsForItsThreadWhereverItWasMoved) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    joinable_thread first;
    ASSERT_EQ(first.start([&] {
      while (!release.load()) sched_yield();
      finished = true;
    }), 0);
    joinable_thread second = std::move(first);
    EXPECT_FALSE(first.joinable());
    EXPECT_TRUE(second.joinable());
    release = true;
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
