// The machine as every unit sees it: where the fixed system paths live, the
// monotonic and wall clocks, and sleeping. Production runs on the real
// machine (empty root prefix, the kernel's clocks, real sleeps); tests install
// a fake one that puts the paths under a temporary tree and lets them drive
// time. A backend is installed before any worker thread starts and stays in
// place while threads run; reading it takes no lock.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class env_backend {
 public:
  virtual ~env_backend() = default;
  // Put before every fixed system path ("" on the real machine).
  virtual const std::string &root() const = 0;
  // Nanoseconds of a clock that never goes back.
  virtual int64_t monotonic_ns() = 0;
  // Seconds since the epoch.
  virtual int64_t wall_time() = 0;
  // Returns once at least `ns` nanoseconds of the monotonic clock have passed.
  virtual void sleep_ns(int64_t ns) = 0;
  // poll(2) until a monotonic deadline: what poll returns; 0 only once the
  // deadline has passed.
  virtual int poll(pollfd *fds, nfds_t count, int64_t deadline_ns) = 0;
};

// Makes `backend` the machine of the process (nullptr: the real one). The
// caller keeps it alive until another is installed.
void env_install(env_backend *backend);

// The fixed system path ("/etc/config", "/proc/sys", ...) on this machine.
std::string env_path(std::string_view fixed_path);
int64_t env_monotonic_ns();
// Whole milliseconds of the monotonic clock (a reading, rounded down).
int64_t env_monotonic_ms();
// The monotonic deadline `ms` milliseconds from now, in nanoseconds.
int64_t env_deadline_ns(int64_t ms);
// Milliseconds left until a monotonic deadline, rounded up so that a poll or
// sleep of that length never ends before it: 0 only once the deadline has
// passed; at most INT32_MAX.
int env_ms_until(int64_t deadline_ns);
int64_t env_wall_time();
// Sleeps `ms` milliseconds of the monotonic clock (nothing for ms <= 0).
void env_sleep_ms(int64_t ms);
// Waits for the descriptors until a monotonic deadline (see env_backend::poll;
// -1 with errno EINTR when a signal came first).
int env_poll(pollfd *fds, nfds_t count, int64_t deadline_ns);

// How the clock of a fake machine moves.
enum class env_time {
  real,          // the real clock, real sleeps and polls (only the paths differ)
  instant_sleep, // real time plus what was slept or advanced; waits return at once
  frozen,        // moves only when slept or advanced; waits return at once
};

// A machine for tests: the fixed paths below `root`, and a clock the test
// can move. When waits return at once, a sleep advances the clock by its
// length, and a poll that finds nothing ready within 50 ms of real time
// advances the clock to its deadline: a unit's retry loops and time-outs run
// through their whole period at once, against peers that answer at once or
// never. The wall clock is real time plus what was advanced
// until a test sets it; from then on it moves only when advanced or slept,
// so limits can be tested to the second.
class env_fake final : public env_backend {
 public:
  explicit env_fake(std::string root = "", env_time time = env_time::real);
  const std::string &root() const override { return root_; }
  int64_t monotonic_ns() override;
  int64_t wall_time() override;
  void sleep_ns(int64_t ns) override;
  int poll(pollfd *fds, nfds_t count, int64_t deadline_ns) override;

  // Called after every sleep with its length, on the sleeping thread (set
  // before the unit under test runs): a test acts at a point in time.
  void on_sleep(std::function<void(int64_t ns)> hook) { on_sleep_ = std::move(hook); }
  void advance_ms(int64_t ms) { advance_ns(ms * 1000000); }
  void advance_ns(int64_t ns);
  void set_wall_time(int64_t seconds);
  // Nanoseconds slept through this backend so far.
  int64_t slept_ns() const { return slept_ns_.load(); }

 private:
  const std::string root_;
  const env_time time_;
  const int64_t start_ns_;
  std::atomic<int64_t> offset_ns_{0};
  std::atomic<int64_t> slept_ns_{0};
  std::atomic<bool> wall_pinned_{false};
  std::atomic<int64_t> wall_base_s_{0};
  std::atomic<int64_t> wall_base_offset_ns_{0};
  std::function<void(int64_t)> on_sleep_;
};

// Installs a fake machine for the lifetime of the scope, then the real one
// again (tests and benchmarks).
class env_fake_scope {
 public:
  explicit env_fake_scope(std::string root = "", env_time time = env_time::real) : fake_(std::move(root), time) {
    env_install(&fake_);
  }
  ~env_fake_scope() { env_install(nullptr); }
  env_fake_scope(const env_fake_scope &) = delete;
  env_fake_scope &operator=(const env_fake_scope &) = delete;
  env_fake &operator*() { return fake_; }
  env_fake *operator->() { return &fake_; }

 private:
  env_fake fake_;
};
