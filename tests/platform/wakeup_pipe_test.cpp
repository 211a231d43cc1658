// Tests of the cross-thread wake-up pipe (platform/wakeup_pipe.h), alone and
// waking the event loop from other threads and from a signal handler.
#include "platform/wakeup_pipe.h"

#include "platform/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

TEST(WakeupPipeTest, OpensANonBlockingCloseOnExecPair) {
  wakeup_pipe p;
  EXPECT_FALSE(p.is_open());
  EXPECT_EQ(p.read_fd(), -1);
  EXPECT_EQ(p.write_fd(), -1);
  ASSERT_EQ(p.open(), 0);
  ASSERT_TRUE(p.is_open());
  for (int fd : {p.read_fd(), p.write_fd()}) {
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  const int r = p.read_fd();
  EXPECT_EQ(p.open(), 0); // already open: same pair
  EXPECT_EQ(p.read_fd(), r);
}

TEST(WakeupPipeTest, NotifyWritesOneByteAndKeepsErrno) {
  wakeup_pipe p;
  ASSERT_EQ(p.open(), 0);
  errno = EXDEV;
  p.notify();
  EXPECT_EQ(errno, EXDEV);
  p.notify(15);
  unsigned char buf[4];
  ASSERT_EQ(read(p.read_fd(), buf, sizeof buf), 2);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 15);
}

TEST(WakeupPipeTest, NotifyIntoAFullPipeIsIgnoredAndKeepsErrno) {
  wakeup_pipe p;
  ASSERT_EQ(p.open(), 0);
  const char block[4096] = {};
  while (write(p.write_fd(), block, sizeof block) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  errno = ENOENT;
  p.notify(); // would block: dropped, not waited for
  EXPECT_EQ(errno, ENOENT);
  EXPECT_GT(p.drain(), 4096u);
}

TEST(WakeupPipeTest, DrainReadsUntilEmpty) {
  wakeup_pipe p;
  ASSERT_EQ(p.open(), 0);
  EXPECT_EQ(p.drain(), 0u);
  for (int i = 0; i < 1000; i++)
    p.notify();
  EXPECT_EQ(p.drain(), 1000u);
  char c;
  EXPECT_EQ(read(p.read_fd(), &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(WakeupPipeTest, CloseWithdrawsTheWriteEndAndClosesBoth) {
  wakeup_pipe p;
  ASSERT_EQ(p.open(), 0);
  const int r = p.read_fd(), w = p.write_fd();
  p.close();
  EXPECT_FALSE(p.is_open());
  EXPECT_EQ(p.write_fd(), -1);
  EXPECT_FALSE(fd_is_open(r));
  EXPECT_FALSE(fd_is_open(w));
  errno = EPERM;
  p.notify(); // after close: nothing, errno kept
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(p.drain(), 0u);
  p.close(); // twice is harmless
}

TEST(WakeupPipeTest, DestructorClosesBothEnds) {
  int r, w;
  {
    wakeup_pipe p;
    ASSERT_EQ(p.open(), 0);
    r = p.read_fd();
    w = p.write_fd();
  }
  EXPECT_FALSE(fd_is_open(r));
  EXPECT_FALSE(fd_is_open(w));
}

TEST(WakeupPipeTest, BareDescriptorHelpers) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  wakeup_pipe::notify_fd(fds[1], 10);
  wakeup_pipe::notify_fd(-1); // unpublished: nothing
  unsigned char b = 0;
  ASSERT_EQ(read(fds[0], &b, 1), 1);
  EXPECT_EQ(b, 10);
  wakeup_pipe::notify_fd(fds[1]);
  EXPECT_EQ(wakeup_pipe::drain_fd(fds[0]), 1u);
  EXPECT_EQ(wakeup_pipe::drain_fd(-1), 0u);
  close(fds[0]);
  close(fds[1]);
}

wakeup_pipe *g_signal_pipe = nullptr;

TEST(WakeupPipeTest, NotifyFromASignalHandler) {
  wakeup_pipe p;
  ASSERT_EQ(p.open(), 0);
  g_signal_pipe = &p;
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int sig) { g_signal_pipe->notify(static_cast<unsigned char>(sig)); };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  errno = EINVAL;
  raise(SIGUSR2);
  EXPECT_EQ(errno, EINVAL);
  sigaction(SIGUSR2, &old, nullptr);
  g_signal_pipe = nullptr;
  unsigned char b = 0;
  ASSERT_EQ(read(p.read_fd(), &b, 1), 1);
  EXPECT_EQ(b, SIGUSR2);
}

// The loop's read handler of a wake-up pipe, counting what it drained.
struct wakeup_reader : uloop_fd {
  wakeup_pipe *pipe = nullptr;
  size_t total = 0, expected = 0;
  int calls = 0;
  wakeup_reader() {
    cb = [](uloop_fd *u, unsigned int) {
      auto *self = static_cast<wakeup_reader *>(u);
      self->calls++;
      self->total += self->pipe->drain();
      if (self->total >= self->expected)
        uloop_end();
    };
  }
};

TEST(WakeupPipeTest, WakesTheLoopFromOtherThreads) {
  ASSERT_EQ(uloop_init(), 0);
  wakeup_pipe p;
  ASSERT_EQ(p.open(), 0);
  wakeup_reader reader;
  reader.pipe = &p;
  reader.fd = p.read_fd();
  constexpr int kThreads = 4, kEach = 1000;
  reader.expected = kThreads * kEach;
  ASSERT_EQ(uloop_fd_add(&reader, ULOOP_READ), 0);

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      while (!go.load())
        std::this_thread::yield();
      for (int n = 0; n < kEach; n++)
        p.notify();
    });
  }
  go = true;
  uloop_run_timeout(5000);
  for (auto &t : threads)
    t.join();
  EXPECT_TRUE(uloop_cancelled()); // ended by the handler, not the time-out
  EXPECT_EQ(reader.total, size_t(kThreads * kEach));
  EXPECT_GE(reader.calls, 1);
  uloop_fd_delete(&reader);
  uloop_done();
}

TEST(WakeupPipeTest, WakesALoopThatWaitsWithoutTimers) {
  ASSERT_EQ(uloop_init(), 0);
  wakeup_pipe p;
  ASSERT_EQ(p.open(), 0);
  wakeup_reader reader;
  reader.pipe = &p;
  reader.fd = p.read_fd();
  reader.expected = 1;
  ASSERT_EQ(uloop_fd_add(&reader, ULOOP_READ), 0);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    p.notify();
  });
  uloop_run_timeout(5000);
  late.join();
  EXPECT_TRUE(uloop_cancelled());
  EXPECT_EQ(reader.total, 1u);
  uloop_done();
}

} // namespace
