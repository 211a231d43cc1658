// Tests of the event loop (platform/loop.h): timer order and re-arm, remaining
// time, cancel and delete from callbacks, fd eof/error, timed runs.
#include "platform/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

long elapsed_ms(steady::time_point since) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count());
}

// Each test deletes or cancels what it left in the loop before its handlers
// go out of scope: uloop_done() in TearDown touches every one still there.
class LoopTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
  void TearDown() override { uloop_done(); }
};

// A pipe closed at the end of the test unless a test closed an end itself.
struct test_pipe {
  int fds[2] = {-1, -1};
  test_pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~test_pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0)
      close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0)
      close(fds[1]);
    fds[1] = -1;
  }
  void put(char c = 'x') { ASSERT_EQ(write(fds[1], &c, 1), 1); }
};

// A timer that appends its id to a log and may end the run.
struct logged_timer : uloop_timeout {
  int id = 0;
  std::vector<int> *log = nullptr;
  bool end_run = false;
  logged_timer(int id_, std::vector<int> *log_, bool end = false) : id(id_), log(log_), end_run(end) {
    cb = [](uloop_timeout *t) {
      auto *self = static_cast<logged_timer *>(t);
      self->log->push_back(self->id);
      if (self->end_run)
        uloop_end();
    };
  }
};

struct end_timer : uloop_timeout {
  end_timer() { cb = [](uloop_timeout *) { uloop_end(); }; }
};

TEST_F(LoopTest, TimersFireByDeadlineThenByArmingOrder) {
  std::vector<int> log;
  logged_timer late(1, &log, true), early(2, &log), middle(3, &log);
  logged_timer due_a(4, &log), due_b(5, &log), due_c(6, &log);
  ASSERT_EQ(uloop_timeout_set(&late, 60), 0);
  ASSERT_EQ(uloop_timeout_set(&early, 20), 0);
  ASSERT_EQ(uloop_timeout_set(&middle, 40), 0);
  // Equal deadlines: arming order decides, whatever the addresses.
  due_c.due_ms = due_a.due_ms = due_b.due_ms = 0;
  ASSERT_EQ(uloop_timeout_add(&due_c), 0);
  ASSERT_EQ(uloop_timeout_add(&due_a), 0);
  ASSERT_EQ(uloop_timeout_add(&due_b), 0);

  uloop_run();
  EXPECT_EQ(log, (std::vector<int>{6, 4, 5, 2, 3, 1}));
  EXPECT_TRUE(uloop_cancelled());
}

// Many timers armed, re-armed and cancelled in a random order, with few
// distinct deadlines (ties everywhere): what fires is exactly the pending
// ones, by deadline, then by their last arming.
TEST_F(LoopTest, ArmsAndCancelsInAnyOrderKeepTheFiringOrder) {
  constexpr int kTimers = 300;
  std::mt19937 random(7);
  std::vector<int> log;
  std::vector<std::unique_ptr<logged_timer>> timers;
  for (int id = 0; id < kTimers; id++)
    timers.push_back(std::make_unique<logged_timer>(id, &log));
  std::vector<std::pair<int64_t, uint64_t>> key(kTimers);  // deadline, arming
  uint64_t arming = 0;
  for (int step = 0; step < 5000; step++) {
    const int id = int(random() % kTimers);
    logged_timer &t = *timers[id];
    if (random() % 3 == 0) {
      EXPECT_EQ(uloop_timeout_cancel(&t), t.pending ? 0 : -1);
      continue;
    }
    uloop_timeout_cancel(&t);
    t.due_ms = int64_t(random() % 8);  // all passed already
    ASSERT_EQ(uloop_timeout_add(&t), 0);
    key[id] = {t.due_ms, ++arming};
  }
  std::vector<int> expected;
  for (int id = 0; id < kTimers; id++)
    if (timers[id]->pending)
      expected.push_back(id);
  std::sort(expected.begin(), expected.end(), [&](int a, int b) { return key[a] < key[b]; });
  end_timer last;
  last.due_ms = 8;
  ASSERT_EQ(uloop_timeout_add(&last), 0);

  uloop_run();
  EXPECT_EQ(log, expected);
  for (const auto &t : timers)
    EXPECT_FALSE(t->pending);
}

TEST_F(LoopTest, TimerNeverFiresBeforeItsDelay) {
  struct timed : uloop_timeout {
    steady::time_point armed;
    long waited = -1;
  } t;
  t.cb = [](uloop_timeout *u) {
    auto *self = static_cast<timed *>(u);
    self->waited = elapsed_ms(self->armed);
    uloop_end();
  };
  for (int delay : {1, 7, 25}) {
    t.armed = steady::now();
    ASSERT_EQ(uloop_timeout_set(&t, delay), 0);
    uloop_run_timeout(2000);
    EXPECT_GE(t.waited, delay);
    EXPECT_LT(t.waited, delay + 500);
  }
}

TEST_F(LoopTest, TimerReArmsFromItsOwnCallback) {
  struct rearming : uloop_timeout {
    int fired = 0;
  } t;
  t.cb = [](uloop_timeout *u) {
    auto *self = static_cast<rearming *>(u);
    EXPECT_FALSE(self->pending);
    if (++self->fired < 5)
      EXPECT_EQ(uloop_timeout_set(self, 1), 0);
    else
      uloop_end();
  };
  ASSERT_EQ(uloop_timeout_set(&t, 1), 0);
  uloop_run_timeout(2000);
  EXPECT_EQ(t.fired, 5);
  EXPECT_FALSE(t.pending);
}

TEST_F(LoopTest, SetOnAPendingTimerReArmsIt) {
  std::vector<int> log;
  logged_timer t(1, &log, true);
  ASSERT_EQ(uloop_timeout_set(&t, 5000), 0);
  ASSERT_EQ(uloop_timeout_set(&t, 10), 0);
  const auto start = steady::now();
  uloop_run_timeout(2000);
  EXPECT_LT(elapsed_ms(start), 1000);
  EXPECT_EQ(log, std::vector<int>{1});
  EXPECT_FALSE(t.pending);
}

TEST_F(LoopTest, RemainingTimeAndPendingState) {
  uloop_timeout t;
  EXPECT_EQ(uloop_timeout_remaining64(&t), -1);
  EXPECT_EQ(uloop_timeout_cancel(&t), -1);

  ASSERT_EQ(uloop_timeout_set(&t, 5000), 0);
  EXPECT_TRUE(t.pending);
  int64_t left = uloop_timeout_remaining64(&t);
  EXPECT_LE(left, 5000);
  EXPECT_GE(left, 4900);
  EXPECT_EQ(uloop_timeout_add(&t), -1); // already pending

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_LE(uloop_timeout_remaining64(&t), 4970);

  EXPECT_EQ(uloop_timeout_cancel(&t), 0);
  EXPECT_FALSE(t.pending);
  EXPECT_EQ(uloop_timeout_remaining64(&t), -1);

  // Beyond 32 bits of microseconds and close to the largest delay.
  ASSERT_EQ(uloop_timeout_set(&t, INT_MAX), 0);
  left = uloop_timeout_remaining64(&t);
  EXPECT_LE(left, int64_t(INT_MAX));
  EXPECT_GE(left, int64_t(INT_MAX) - 100);

  // Pending but overdue (not yet run): 0, not a negative value.
  ASSERT_EQ(uloop_timeout_cancel(&t), 0);
  t.due_ms = 0;
  ASSERT_EQ(uloop_timeout_add(&t), 0);
  EXPECT_EQ(uloop_timeout_remaining64(&t), 0);
  uloop_timeout_cancel(&t);
}

TEST_F(LoopTest, CancelInsideACallback) {
  std::vector<int> log;
  struct canceller : uloop_timeout {
    std::vector<uloop_timeout *> victims;
    std::vector<int> *log;
  } first;
  logged_timer due_too(2, &log), later(3, &log), last(4, &log, true);
  first.log = &log;
  first.cb = [](uloop_timeout *u) {
    auto *self = static_cast<canceller *>(u);
    self->log->push_back(1);
    EXPECT_EQ(uloop_timeout_cancel(self), -1); // no longer pending
    for (uloop_timeout *v : self->victims)
      EXPECT_EQ(uloop_timeout_cancel(v), 0);
  };
  first.victims = {&due_too, &later};
  first.due_ms = due_too.due_ms = 0; // both due in the same pass
  ASSERT_EQ(uloop_timeout_add(&first), 0);
  ASSERT_EQ(uloop_timeout_add(&due_too), 0);
  ASSERT_EQ(uloop_timeout_set(&later, 20), 0);
  ASSERT_EQ(uloop_timeout_set(&last, 40), 0);

  uloop_run_timeout(2000);
  EXPECT_EQ(log, (std::vector<int>{1, 4}));
  EXPECT_FALSE(due_too.pending);
  EXPECT_FALSE(later.pending);
}

TEST_F(LoopTest, TimerMayFreeItselfInItsCallback) {
  struct owned : uloop_timeout {
    std::unique_ptr<owned> *owner;
  };
  auto holder = std::make_unique<std::unique_ptr<owned>>(std::make_unique<owned>());
  (*holder)->owner = holder.get();
  (*holder)->cb = [](uloop_timeout *u) {
    static_cast<owned *>(u)->owner->reset(); // frees u
    uloop_end();
  };
  ASSERT_EQ(uloop_timeout_set(holder->get(), 1), 0);
  uloop_run_timeout(2000);
  EXPECT_TRUE(uloop_cancelled());
  EXPECT_EQ(*holder, nullptr);
}

// An fd handler that counts its calls and keeps what it saw.
struct seen_fd : uloop_fd {
  int calls = 0;
  unsigned int events = 0;
  bool saw_eof = false, saw_error = false, saw_registered = false;
  bool read_data = true, delete_on_eof = true;
  seen_fd() {
    cb = [](uloop_fd *u, unsigned int ev) {
      auto *self = static_cast<seen_fd *>(u);
      self->calls++;
      self->events = ev;
      self->saw_eof = u->eof;
      self->saw_error = u->error;
      self->saw_registered = u->registered;
      if (self->read_data && (ev & ULOOP_READ)) {
        char buf[16];
        while (read(u->fd, buf, sizeof buf) > 0) {
        }
      }
      if (u->eof && self->delete_on_eof)
        uloop_fd_delete(u);
      uloop_end();
    };
  }
};

TEST_F(LoopTest, FdHandlerRunsWhenReadable) {
  test_pipe p;
  seen_fd h;
  h.fd = p.fds[0];
  ASSERT_EQ(uloop_fd_add(&h, ULOOP_READ), 0);
  EXPECT_TRUE(h.registered);
  EXPECT_EQ(h.flags, ULOOP_READ);
  p.put();
  uloop_run_timeout(2000);
  EXPECT_EQ(h.calls, 1);
  EXPECT_EQ(h.events, ULOOP_READ);
  EXPECT_FALSE(h.saw_eof);
  EXPECT_FALSE(h.saw_error);
  EXPECT_TRUE(h.registered);
  EXPECT_EQ(uloop_fd_delete(&h), 0);
}

TEST_F(LoopTest, FdAddMakesTheFdNonBlockingUnlessAskedNotTo) {
  test_pipe a, b;
  uloop_fd ha, hb;
  ha.fd = a.fds[0];
  hb.fd = b.fds[0];
  ASSERT_EQ(uloop_fd_add(&ha, ULOOP_READ), 0);
  ASSERT_EQ(uloop_fd_add(&hb, ULOOP_READ | ULOOP_BLOCKING), 0);
  EXPECT_NE(fcntl(a.fds[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fcntl(b.fds[0], F_GETFL) & O_NONBLOCK, 0);

  // Neither READ nor WRITE deletes the handler.
  EXPECT_EQ(uloop_fd_add(&ha, 0), 0);
  EXPECT_FALSE(ha.registered);
  EXPECT_EQ(uloop_fd_delete(&ha), 0); // not registered: nothing to do
  EXPECT_EQ(uloop_fd_delete(&hb), 0);
  EXPECT_FALSE(hb.registered);
}

TEST_F(LoopTest, PipeHangupSetsEof) {
  test_pipe p;
  seen_fd h;
  h.fd = p.fds[0];
  ASSERT_EQ(uloop_fd_add(&h, ULOOP_READ), 0);
  p.close_write();
  uloop_run_timeout(2000);
  EXPECT_EQ(h.calls, 1);
  EXPECT_TRUE(h.saw_eof);
  EXPECT_FALSE(h.saw_error);
  EXPECT_TRUE(h.saw_registered);
  EXPECT_FALSE(h.registered); // the handler deleted itself
}

TEST_F(LoopTest, PeerShutdownSetsEofWithReadableData) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  seen_fd h;
  h.fd = sv[0];
  ASSERT_EQ(uloop_fd_add(&h, ULOOP_READ), 0);
  ASSERT_EQ(write(sv[1], "bye", 3), 3);
  ASSERT_EQ(shutdown(sv[1], SHUT_WR), 0);
  uloop_run_timeout(2000);
  EXPECT_EQ(h.calls, 1);
  EXPECT_TRUE(h.saw_eof);
  EXPECT_NE(h.events & ULOOP_READ, 0u);
  EXPECT_FALSE(h.saw_error);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(LoopTest, FdErrorSetsErrorAndDeletesTheHandlerBeforeItRuns) {
  test_pipe p;
  seen_fd h;
  h.read_data = false;
  h.delete_on_eof = false;
  h.fd = p.fds[1];
  ASSERT_EQ(uloop_fd_add(&h, ULOOP_WRITE), 0);
  p.close_read(); // the write end now reports EPOLLERR
  uloop_run_timeout(2000);
  EXPECT_EQ(h.calls, 1);
  EXPECT_TRUE(h.saw_error);
  EXPECT_FALSE(h.saw_registered);
  EXPECT_FALSE(h.registered);

  // Deleted, so the error does not fire again.
  uloop_run_timeout(50);
  EXPECT_EQ(h.calls, 1);
}

TEST_F(LoopTest, HandlerMayDeleteAndFreeItselfInItsCallback) {
  struct owned : uloop_fd {
    std::unique_ptr<owned> *owner;
  };
  test_pipe p;
  auto holder = std::make_unique<std::unique_ptr<owned>>(std::make_unique<owned>());
  owned &h = **holder;
  h.owner = holder.get();
  h.fd = p.fds[0];
  h.cb = [](uloop_fd *u, unsigned int) {
    EXPECT_EQ(uloop_fd_delete(u), 0);
    static_cast<owned *>(u)->owner->reset(); // frees u
    uloop_end();
  };
  ASSERT_EQ(uloop_fd_add(&h, ULOOP_READ), 0);
  p.put();
  p.close_write(); // readable and hung up: READ and eof in one event
  uloop_run_timeout(2000);
  EXPECT_TRUE(uloop_cancelled());
  EXPECT_EQ(*holder, nullptr);
  // Nothing of the freed handler is left in the loop.
  uloop_run_timeout(20);
}

TEST_F(LoopTest, DeletingAHandlerDueLaterInTheSameBatchDropsItsEvent) {
  struct pair_fd : uloop_fd {
    std::unique_ptr<pair_fd> *other = nullptr; // the handler to delete
    int *runs = nullptr;
  };
  test_pipe a, b;
  int runs = 0;
  auto ha = std::make_unique<pair_fd>(), hb = std::make_unique<pair_fd>();
  ha->fd = a.fds[0];
  hb->fd = b.fds[0];
  ha->other = &hb;
  hb->other = &ha;
  ha->runs = hb->runs = &runs;
  auto cb = [](uloop_fd *u, unsigned int) {
    auto *self = static_cast<pair_fd *>(u);
    (*self->runs)++;
    char buf[8];
    while (read(u->fd, buf, sizeof buf) > 0) {
    }
    // The other fd is ready in this batch too: delete and free it.
    EXPECT_EQ(uloop_fd_delete(self->other->get()), 0);
    self->other->reset();
  };
  ha->cb = hb->cb = cb;
  ASSERT_EQ(uloop_fd_add(ha.get(), ULOOP_READ), 0);
  ASSERT_EQ(uloop_fd_add(hb.get(), ULOOP_READ), 0);
  a.put();
  b.put(); // both ready before the loop waits: one epoll batch
  uloop_run_timeout(50);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE((ha == nullptr) != (hb == nullptr));
  if (ha)
    uloop_fd_delete(ha.get());
  if (hb)
    uloop_fd_delete(hb.get());
}

TEST_F(LoopTest, TimedRunReturnsAfterItsTimeOut) {
  std::vector<int> log;
  logged_timer soon(1, &log), late(2, &log);
  ASSERT_EQ(uloop_timeout_set(&soon, 10), 0);
  ASSERT_EQ(uloop_timeout_set(&late, 5000), 0);
  const auto start = steady::now();
  EXPECT_EQ(uloop_run_timeout(60), 0);
  const long took = elapsed_ms(start);
  EXPECT_GE(took, 60);
  EXPECT_LT(took, 1000);
  EXPECT_EQ(log, std::vector<int>{1});
  EXPECT_TRUE(late.pending);
  EXPECT_FALSE(uloop_cancelled());

  // 0 makes one pass without waiting: a due timer fires, the rest waits.
  logged_timer due(3, &log);
  due.due_ms = 0;
  ASSERT_EQ(uloop_timeout_add(&due), 0);
  const auto start0 = steady::now();
  EXPECT_EQ(uloop_run_timeout(0), 0);
  EXPECT_LT(elapsed_ms(start0), 1000);  // no wait: only a very slow machine takes long
  EXPECT_EQ(log, (std::vector<int>{1, 3}));

  // A timed run with nothing at all to do still returns.
  uloop_timeout_cancel(&late);
  const auto start1 = steady::now();
  EXPECT_EQ(uloop_run_timeout(20), 0);
  EXPECT_GE(elapsed_ms(start1), 20);
}

TEST_F(LoopTest, EndFromAnFdCallbackStopsAnUntimedRun) {
  test_pipe p;
  seen_fd h;
  h.fd = p.fds[0];
  ASSERT_EQ(uloop_fd_add(&h, ULOOP_READ), 0);
  end_timer guard; // ends the run should the handler never run
  ASSERT_EQ(uloop_timeout_set(&guard, 5000), 0);
  p.put();
  uloop_run();
  EXPECT_EQ(h.calls, 1);
  EXPECT_TRUE(uloop_cancelled());
  EXPECT_TRUE(guard.pending);
  uloop_timeout_cancel(&guard);
  uloop_fd_delete(&h);
}

TEST_F(LoopTest, ARunClearsAnEarlierEnd) {
  std::vector<int> log;
  logged_timer t(1, &log, true);
  uloop_end();
  EXPECT_TRUE(uloop_cancelled());
  ASSERT_EQ(uloop_timeout_set(&t, 5), 0);
  uloop_run_timeout(2000);
  EXPECT_EQ(log, std::vector<int>{1});
}

TEST_F(LoopTest, DoneDropsEveryHandlerAndTheLoopCanStartAgain) {
  test_pipe p;
  uloop_fd h;
  h.fd = p.fds[0];
  h.cb = [](uloop_fd *, unsigned int) {};
  uloop_timeout t;
  ASSERT_EQ(uloop_fd_add(&h, ULOOP_READ), 0);
  ASSERT_EQ(uloop_timeout_set(&t, 1000), 0);
  uloop_done();
  EXPECT_FALSE(h.registered);
  EXPECT_FALSE(t.pending);
  EXPECT_EQ(uloop_run_timeout(0), -1); // no loop

  ASSERT_EQ(uloop_init(), 0);
  EXPECT_EQ(uloop_fd_add(&h, ULOOP_READ), 0);
  EXPECT_EQ(uloop_timeout_set(&t, 1000), 0);
  uloop_done(); // before the handlers go out of scope
}

TEST_F(LoopTest, DoneFromACallbackEndsTheRun) {
  struct finisher : uloop_timeout {
    finisher() { cb = [](uloop_timeout *) { uloop_done(); }; }
  } t;
  ASSERT_EQ(uloop_timeout_set(&t, 1), 0);
  uloop_run();
  EXPECT_EQ(uloop_run_timeout(0), -1);
}

} // namespace
