// The real machine and the fake one for tests (see environment.h).
#include "core/environment.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "platform/process_wide.h"

namespace {

constexpr int kFakePollSliceMs = 50;

int64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whole milliseconds from now to the deadline, rounded up: a wait of that
// length never ends before the deadline, and 0 means it has passed.
int ms_until(int64_t now_ns, int64_t deadline_ns) {
  int64_t left = deadline_ns - now_ns;
  if (left <= 0) return 0;
  int64_t ms = (left + 999999) / 1000000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// poll(2) until the deadline of `now`: a poll that times out early by the
// kernel's reckoning is repeated for the rest.
template <typename Now>
int poll_until(pollfd *fds, nfds_t count, int64_t deadline_ns, Now now) {
  for (;;) {
    int r = ::poll(fds, count, ms_until(now(), deadline_ns));
    if (r != 0 || ms_until(now(), deadline_ns) == 0) return r;
  }
}

class env_real final : public env_backend {
 public:
  const std::string &root() const override { return root_; }
  int64_t monotonic_ns() override { return clock_ns(CLOCK_MONOTONIC); }
  int64_t wall_time() override { return static_cast<int64_t>(time(nullptr)); }
  void sleep_ns(int64_t ns) override {
    if (ns <= 0) return;
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // The rest of an interrupted sleep is slept: a period never ends early.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  int poll(pollfd *fds, nfds_t count, int64_t deadline_ns) override {
    return poll_until(fds, count, deadline_ns, [this] { return monotonic_ns(); });
  }

 private:
  const std::string root_;
};

env_real &real() { return process_wide<env_real>(); }
// The installed machine; none: the real one.
std::atomic<env_backend *> g_env{nullptr};

env_backend &env() {
  env_backend *installed = g_env.load(std::memory_order_acquire);
  return installed ? *installed : real();
}

} // namespace

void env_install(env_backend *backend) { g_env.store(backend, std::memory_order_release); }

std::string env_path(std::string_view fixed_path) {
  std::string path = env().root();
  path.append(fixed_path);
  return path;
}

int64_t env_monotonic_ns() { return env().monotonic_ns(); }

int64_t env_monotonic_ms() { return env_monotonic_ns() / 1000000; }

int64_t env_deadline_ns(int64_t ms) { return env_monotonic_ns() + ms * 1000000; }

int env_ms_until(int64_t deadline_ns) { return ms_until(env_monotonic_ns(), deadline_ns); }

int64_t env_wall_time() { return env().wall_time(); }

void env_sleep_ms(int64_t ms) {
  if (ms > 0) env().sleep_ns(ms * 1000000);
}

int env_poll(pollfd *fds, nfds_t count, int64_t deadline_ns) { return env().poll(fds, count, deadline_ns); }

env_fake::env_fake(std::string root, env_time time)
    : root_(std::move(root)),
      time_(time),
      start_ns_(clock_ns(CLOCK_MONOTONIC)) {}

int64_t env_fake::monotonic_ns() {
  return (time_ == env_time::frozen ? start_ns_ : clock_ns(CLOCK_MONOTONIC)) + offset_ns_.load();
}

int64_t env_fake::wall_time() {
  if (!wall_pinned_.load()) return static_cast<int64_t>(time(nullptr)) + offset_ns_.load() / 1000000000;
  return wall_base_s_.load() + (offset_ns_.load() - wall_base_offset_ns_.load()) / 1000000000;
}

void env_fake::sleep_ns(int64_t ns) {
  if (ns <= 0) return;
  slept_ns_.fetch_add(ns);
  if (time_ == env_time::real) {
    real().sleep_ns(ns);
  } else {
    advance_ns(ns);
    // Polling loops that wait for another thread still let it run.
    std::this_thread::yield();
  }
  if (on_sleep_) on_sleep_(ns);
}

int env_fake::poll(pollfd *fds, nfds_t count, int64_t deadline_ns) {
  if (time_ == env_time::real) return poll_until(fds, count, deadline_ns, [this] { return monotonic_ns(); });
  int left = ms_until(monotonic_ns(), deadline_ns);
  int r = ::poll(fds, count, left < kFakePollSliceMs ? left : kFakePollSliceMs);
  if (r != 0) return r;
  // Nothing came: the rest of the wait passes at once.
  int64_t now = monotonic_ns();
  if (now < deadline_ns) advance_ns(deadline_ns - now);
  return 0;
}

void env_fake::advance_ns(int64_t ns) {
  if (ns > 0) offset_ns_.fetch_add(ns);
}

void env_fake::set_wall_time(int64_t seconds) {
  wall_base_offset_ns_.store(offset_ns_.load());
  wall_base_s_.store(seconds);
  wall_pinned_.store(true);
}
