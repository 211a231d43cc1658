// What a running process holds, read from /proc: its threads, the children
// it started, its peak memory and the CPU time of one thread.
// For tests that hold the daemon to its bounds while a flood runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Threads of the process (0 when it is gone).
int process_thread_count(pid_t pid);
// The processes it started and theirs, all of them or those whose name
// (comm) is `name`.
int process_descendants(pid_t pid, const std::string &name = "");
// Its peak resident memory (VmHWM) in KiB, 0 when it is gone.
int64_t process_peak_rss_kib(pid_t pid);
// Resets the peak to the memory resident now (0 or -1).
int process_reset_peak_rss(pid_t pid);
// The CPU time the thread `tid` of `pid` ran, in nanoseconds (schedstat).
int64_t process_thread_cpu_ns(pid_t pid, pid_t tid);
