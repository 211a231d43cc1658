// The main loop's wake-up hook (see main_loop_wakeup.h).
#include "core/main_loop_wakeup.h"

#include <atomic>

namespace {
std::atomic<main_loop_wakeup_fn> g_wakeup{nullptr};
}  // namespace

void main_loop_wakeup_install(main_loop_wakeup_fn fn) { g_wakeup.store(fn); }

void main_loop_wakeup_notify() {
  if (main_loop_wakeup_fn fn = g_wakeup.load()) fn();
}
