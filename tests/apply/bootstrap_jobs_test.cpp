// The carrier job slot: one key shares one carrier, another key waits,
// stop-all waits for users and stops the carrier, a handle from an earlier
// job touches nothing, and a carrier left by an earlier run is killed.
#include "apply/bootstrap_jobs.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "named_process.h"

#include "core/environment.h"
#include "core/logger.h"

namespace fs = std::filesystem;

namespace {

constexpr int kParkWaitMs = 60000;

// Whether thread `tid` of this process sits in futex(2), i.e. waits on a lock
// or a condition variable.
bool thread_in_futex(pid_t tid) {
  std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  syscall_file >> number;  // "running" when it is not in a system call
  return number == SYS_futex;
}

// Waits until the thread that published its id in `tid` is parked in the
// slot's wait: the slot lock is free meanwhile, so the only wait it can sit
// in for long is the one under test.
bool wait_parked(const std::atomic<pid_t> &tid) {
  int64_t deadline = env_deadline_ns(kParkWaitMs);
  while (env_ms_until(deadline) > 0) {
    if (tid.load() > 0 && thread_in_futex(tid.load())) return true;
    std::this_thread::yield();
  }
  return false;
}

class BootstrapJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    char tmpl[] = "/tmp/bootstrap_jobs_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.emplace(root_);
    fs::create_directories(root_ + "/tmp/kestrelix");
    bootstrap_job_reset();
  }
  void TearDown() override {
    bootstrap_jobs_stop_all();
    log_capture_stop();
    env_.reset();
    fs::remove_all(root_);
  }

  // A start that runs a real carrier process and counts the starts.
  std::function<int(bootstrap_carrier_started *)> carrier_start(std::atomic<int> *starts, pid_t *pid) {
    return [this, starts, pid](bootstrap_carrier_started *out) {
      ++*starts;
      *pid = named_process_spawn(root_, "sing-box", {"run", root_ + "/tmp/kestrelix/section-bootstrap"}, false);
      bootstrap_carrier_pid_set(*pid);
      out->port = BOOTSTRAP_CARRIER_PORT;
      out->section = "s1";
      return *pid > 0 ? 0 : -1;
    };
  }

  std::string root_;
  std::optional<env_fake_scope> env_;
};

TEST_F(BootstrapJobsTest, OneKeySharesTheCarrierAnotherKeyWaits) {
  std::atomic<int> starts{0};
  pid_t carrier = -1;
  bootstrap_carrier_handle a, b;
  ASSERT_EQ(bootstrap_job_acquire(BOOTSTRAP_JOB_SECTION, "section:s1", carrier_start(&starts, &carrier), &a), 0);
  ASSERT_EQ(bootstrap_job_acquire(BOOTSTRAP_JOB_SECTION, "section:s1", carrier_start(&starts, &carrier), &b), 0);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(a.attached && b.attached);
  EXPECT_EQ(a.proxy_url, "socks5://127.0.0.2:19999");
  EXPECT_EQ(b.section, "s1");
  EXPECT_TRUE(logged("Bootstrap orchestrator: reusing section job section:s1 (refcount=2)"));
  pid_t first = carrier;

  // The other key's start records what it finds: it must run only once both
  // users have let go and the first carrier is gone, whenever it is called.
  // `released` counts the releases begun.
  std::atomic<pid_t> other_tid{0};
  std::atomic<int> released{0};
  std::atomic<int> released_at_other_start{-1};
  std::atomic<bool> first_alive_at_other_start{true};
  std::atomic<int> other_starts{0};
  pid_t other_pid = -1;
  bootstrap_carrier_handle c;
  auto other_start = [&, inner = carrier_start(&other_starts, &other_pid)](bootstrap_carrier_started *out) {
    released_at_other_start = released.load();
    first_alive_at_other_start = named_process_alive(first);
    return inner(out);
  };
  std::thread other([&] {
    other_tid = static_cast<pid_t>(syscall(SYS_gettid));
    bootstrap_job_acquire(BOOTSTRAP_JOB_SECTION, "section:s2", other_start, &c);
  });
  EXPECT_TRUE(wait_parked(other_tid)) << "the other key waits while the carrier has users";
  EXPECT_EQ(other_starts, 0);
  ++released;
  bootstrap_job_release(&a);
  EXPECT_FALSE(a.attached);
  EXPECT_TRUE(named_process_alive(first)) << "one user is left";
  ++released;
  bootstrap_job_release(&b);
  other.join();
  EXPECT_EQ(released_at_other_start, 2) << "the other key started while the carrier had users";
  EXPECT_FALSE(first_alive_at_other_start) << "the last release stopped the first carrier before the next start";
  EXPECT_FALSE(named_process_alive(first));
  EXPECT_EQ(other_starts, 1);
  bootstrap_job_release(&c);
  EXPECT_FALSE(named_process_alive(other_pid));
}

TEST_F(BootstrapJobsTest, StopAllWaitsForUsersThenStopsTheCarrier) {
  std::atomic<int> starts{0};
  pid_t carrier = -1;
  bootstrap_carrier_handle held, stale;
  ASSERT_EQ(bootstrap_job_acquire(BOOTSTRAP_JOB_WHITELIST, "whitelist", carrier_start(&starts, &carrier), &held), 0);
  // A handle of an earlier job: its release must leave the running job alone.
  stale = held;
  stale.generation -= 1;
  bootstrap_job_release(&stale);
  EXPECT_TRUE(named_process_alive(carrier));

  // Stop-all records whether the user had let go when it returned.
  std::atomic<pid_t> stopper_tid{0};
  std::atomic<bool> released{false};
  std::atomic<bool> released_when_done{false};
  std::thread stopper([&] {
    stopper_tid = static_cast<pid_t>(syscall(SYS_gettid));
    bootstrap_jobs_stop_all();
    released_when_done = released.load();
  });
  EXPECT_TRUE(wait_parked(stopper_tid)) << "stop-all waits while the job has a user";
  EXPECT_TRUE(named_process_alive(carrier));
  released = true;
  bootstrap_job_release(&held);
  stopper.join();
  EXPECT_TRUE(released_when_done) << "stop-all returned while the job had a user";
  EXPECT_FALSE(named_process_alive(carrier));
  // The slot is idle again: a new key starts at once.
  bootstrap_carrier_handle next;
  EXPECT_EQ(bootstrap_job_acquire(BOOTSTRAP_JOB_SECTION, "section:s3", carrier_start(&starts, &carrier), &next), 0);
  bootstrap_job_release(&next);
}

TEST_F(BootstrapJobsTest, FailedStartLeavesTheSlotFree) {
  bootstrap_carrier_handle handle;
  EXPECT_EQ(bootstrap_job_acquire(BOOTSTRAP_JOB_SECTION, "k", [](bootstrap_carrier_started *) { return -2; }, &handle),
            -2);
  EXPECT_FALSE(handle.attached);
  std::atomic<int> starts{0};
  pid_t carrier = -1;
  EXPECT_EQ(bootstrap_job_acquire(BOOTSTRAP_JOB_SECTION, "other", carrier_start(&starts, &carrier), &handle), 0);
  bootstrap_job_release(&handle);
}

TEST_F(BootstrapJobsTest, LeftoverCarrierIsKilledAsAnOrphan) {
  std::string dir = root_ + "/tmp/kestrelix/section-bootstrap";
  pid_t orphan = named_process_spawn(root_, "sing-box", {"run", "-D", dir}, true);
  ASSERT_GT(orphan, 0);
  // Same name, another command line: not a carrier, left alone.
  pid_t bystander = named_process_spawn(root_, "sing-box", {"run", "-D", root_ + "/elsewhere"}, false);
  ASSERT_TRUE(named_process_alive(orphan));
  bootstrap_jobs_stop_all();
  EXPECT_FALSE(named_process_alive(orphan));
  EXPECT_TRUE(logged("Stopping orphan bootstrap via section sing-box PID " + std::to_string(orphan)));
  EXPECT_TRUE(named_process_alive(bystander));
  named_process_kill(bystander);
}

}  // namespace
