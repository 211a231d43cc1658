// The orderly stop of the daemon, started by the first SIGTERM or SIGINT on
// the loop thread: stop producers, cancel timers, wait for (or abandon)
// workers, tear the runtime down unless abandoned workers still run, release
// the bus and the lock, and end the loop.
#pragma once

void daemon_shutdown();
