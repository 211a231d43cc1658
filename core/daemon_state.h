// Process-wide flags of the daemon that lower layers read: whether this
// process runs the `daemon` command, and whether an orderly stop was asked
// for. Plain atomics, 0 at start; the daemon sets them, everyone else only
// reads them.
#pragma once

#include <atomic>

// 1 once the process runs as the daemon: enables socket marks, shutdown
// aborts and pinned name resolution in the HTTP client.
extern std::atomic<int> daemon_mode;
// 1 after the first SIGTERM or SIGINT: workers and transfers wind down.
extern std::atomic<int> daemon_shutdown_requested;
