// The reload wake-up: any thread writes one byte into the event loop's
// wake-up pipe so that the loop looks again at pending reload reasons, DNS
// verification requests and Premium rescan requests.
#pragma once

#include <atomic>

// The pipe's write end as the loop publishes it; -1 while the pipe does not
// exist (before start-up, in one-shot commands, after shutdown).
extern std::atomic<int> reload_wakeup_write_fd;

// Writes one byte of value 1 when the write end is published; keeps errno.
// Safe from any thread.
void reload_wakeup_notify();
