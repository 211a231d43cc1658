// The carrier job slot: one key shares one carrier, another key waits,
// stop-all waits for users and stops the carrier, a handle from an earlier
// job touches nothing, and a carrier left by an earlier run is killed.
#include "apply/bootstrap_jobs.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "named_process.h"

#include "core/environment.h"
#include "core/logger.h"

namespace fs = std::filesystem;

namespace {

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
  bootstrap_carrier_start_fn carrier_start(std::atomic<int> *starts, pid_t *pid) {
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

  std::atomic<bool> other_started{false};
  std::atomic<int> other_starts{0};
  pid_t other_pid = -1;
  bootstrap_carrier_handle c;
  std::thread other([&] {
    bootstrap_job_acquire(BOOTSTRAP_JOB_SECTION, "section:s2", carrier_start(&other_starts, &other_pid), &c);
    other_started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(other_started) << "another key waits while the carrier has users";
  bootstrap_job_release(&a);
  EXPECT_FALSE(a.attached);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(other_started) << "one user is left";
  EXPECT_TRUE(named_process_alive(first));
  bootstrap_job_release(&b);
  other.join();
  EXPECT_TRUE(other_started);
  EXPECT_FALSE(named_process_alive(first)) << "the last release stopped the first carrier";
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

  std::atomic<bool> done{false};
  std::thread stopper([&] {
    bootstrap_jobs_stop_all();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done) << "stop-all waits while the job has a user";
  EXPECT_TRUE(named_process_alive(carrier));
  bootstrap_job_release(&held);
  stopper.join();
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
