// Pinning a process by pid (pidfd), so that waiting for it or signalling it
// never reaches a newcomer that reuses the pid.
#pragma once

#include <sys/types.h>

#include "platform/unique_fd.h"

// A descriptor pinned to the process that holds `pid` right now (pidfd): it
// turns readable when that process exits, and a signal through it never
// reaches a newcomer that reuses the pid. Invalid (errno set) when the
// process is gone or the kernel has no pidfds.
unique_fd process_pin(pid_t pid);
