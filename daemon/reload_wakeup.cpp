// The reload wake-up (see reload_wakeup.h).
#include "daemon/reload_wakeup.h"

#include "platform/wakeup_pipe.h"

std::atomic<int> reload_wakeup_write_fd{-1};

void reload_wakeup_notify() { wakeup_pipe::notify_fd(reload_wakeup_write_fd.load(std::memory_order_acquire)); }
