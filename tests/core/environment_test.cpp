// The environment seam: fixed paths below the root, the time left of a wait
// rounded up, the fake clock's sleeps, polls and wall time, and real waits
// that never end before their deadline.
#include "core/environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace {

TEST(Environment, FixedPathsAreExactOnTheRealMachineAndBelowTheRootOfAFake) {
  EXPECT_EQ(env_path("/etc/config"), "/etc/config");
  {
    env_fake_scope env("/tmp/kx-root");
    EXPECT_EQ(env_path("/etc/config"), "/tmp/kx-root/etc/config");
    EXPECT_EQ(env_path("/proc/sys"), "/tmp/kx-root/proc/sys");
  }
  EXPECT_EQ(env_path("/proc/sys"), "/proc/sys");
}

TEST(Environment, TimeLeftIsRoundedUp) {
  env_fake_scope env("", env_time::frozen);
  const int64_t now = env_monotonic_ns();
  struct {
    int64_t left_ns;
    int ms;
  } cases[] = {
      {-5, 0},       {0, 0},         {1, 1},       {999999, 1}, {1000000, 1}, {1000001, 2},
      {199300000, 200}, {int64_t{INT32_MAX} * 1000000 + 1, INT32_MAX},
  };
  for (const auto &c : cases) EXPECT_EQ(env_ms_until(now + c.left_ns), c.ms) << c.left_ns;
  EXPECT_EQ(env_deadline_ns(250), now + 250000000);
}

TEST(Environment, FakeSleepsAdvanceTheClockAndCanBeWatched) {
  env_fake_scope env("", env_time::frozen);
  int64_t seen = 0;
  env->on_sleep([&](int64_t ns) { seen += ns; });
  const int64_t start = env_monotonic_ns();
  env_sleep_ms(5000);
  env_sleep_ms(0);
  env_sleep_ms(-3);
  env->advance_ms(7);
  EXPECT_EQ(env_monotonic_ns() - start, int64_t{5007} * 1000000);
  EXPECT_EQ(env->slept_ns(), int64_t{5000} * 1000000);
  EXPECT_EQ(seen, int64_t{5000} * 1000000);
  EXPECT_EQ(env_monotonic_ms(), env_monotonic_ns() / 1000000);
}

TEST(Environment, FakeWallTimeFollowsRealTimeUntilSet) {
  env_fake_scope env("", env_time::frozen);
  const int64_t real = static_cast<int64_t>(time(nullptr));
  EXPECT_GE(env_wall_time(), real);
  EXPECT_LE(env_wall_time(), real + 60);  // a very slow machine
  env->set_wall_time(1000);
  EXPECT_EQ(env_wall_time(), 1000);
  env->advance_ms(999);
  EXPECT_EQ(env_wall_time(), 1000);
  env_sleep_ms(1);
  EXPECT_EQ(env_wall_time(), 1001);
}

TEST(Environment, FakePollsReturnWhatIsReadyOrPassTheWholeWait) {
  env_fake_scope env("", env_time::frozen);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  unique_fd read_end(fds[0]), write_end(fds[1]);
  pollfd pfd{read_end.get(), POLLIN, 0};
  const int64_t start = env_monotonic_ns();
  EXPECT_EQ(env_poll(&pfd, 1, env_deadline_ns(10000)), 0);  // nobody writes: 10 s pass at once
  EXPECT_EQ(env_monotonic_ns() - start, int64_t{10000} * 1000000);
  ASSERT_EQ(write(write_end.get(), "x", 1), 1);
  EXPECT_EQ(env_poll(&pfd, 1, env_deadline_ns(10000)), 1);
  EXPECT_EQ(env_monotonic_ns() - start, int64_t{10000} * 1000000);  // ready at once: no time passes
}

// On the real clock: the lower bounds are exact because the waits are
// measured by the clock they wait by; no upper bound is needed.
TEST(Environment, RealWaitsNeverEndBeforeTheirDeadline) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  unique_fd read_end(fds[0]), write_end(fds[1]);
  for (int64_t wait_ns : {int64_t{300000}, int64_t{1000000}, int64_t{2500000}, int64_t{20700000}}) {
    pollfd pfd{read_end.get(), POLLIN, 0};
    const int64_t deadline = env_monotonic_ns() + wait_ns;
    EXPECT_EQ(env_poll(&pfd, 1, deadline), 0);
    EXPECT_GE(env_monotonic_ns(), deadline) << wait_ns;
  }
  const int64_t start = env_monotonic_ns();
  env_sleep_ms(15);
  EXPECT_GE(env_monotonic_ns() - start, 15000000);
}

}  // namespace
