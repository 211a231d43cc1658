// The loop's wake-up (see loop_wakeup.h).
#include "daemon/loop_wakeup.h"

#include <atomic>

#include "platform/process_wide.h"
#include "platform/wakeup_pipe.h"

namespace {

// The write end for every thread, -1 before the pipe exists and after the
// shutdown withdrew it.
struct wakeup_end {
  std::atomic<int> write_fd{-1};
};

std::atomic<int> &write_end() { return process_wide<wakeup_end>().write_fd; }

}  // namespace

void reload_wakeup_notify() { wakeup_pipe::notify_fd(write_end().load(std::memory_order_acquire), 1); }

void reload_wakeup_publish(int write_fd) { write_end().store(write_fd, std::memory_order_release); }

void reload_wakeup_withdraw() { write_end().exchange(-1, std::memory_order_acq_rel); }
