// Finding processes in /proc by program name and command line, tracking a
// helper's pid in the runtime state, and the identity check that must pass
// before any stored pid is signalled (pids are reused).
#pragma once

#include <sys/types.h>

#include <vector>

// 1 when the first line of /proc/<pid>/comm equals `name`, or else the base
// name of the first command-line word does (comm keeps only 15 characters);
// 0 otherwise, also for a pid text that is not a plain decimal number.
int process_name_matches(const char *pid_text, const char *name);

// 1 when the command line of the process holds `arg` (and `arg2` when given)
// as whole words, in any order, the program word included, and the process
// lives in our mount namespace (its paths are our files); 0 otherwise, also
// for an empty pid text, a missing or empty `arg` or an empty `arg2`.
int process_cmdline_has_args(const char *pid_text, const char *arg, const char *arg2);

// The first pid in /proc order whose process matches `name` and still runs
// (a zombie has ended: it only waits for its parent to reap it); -1 when
// none or when /proc cannot be read.
pid_t process_find_pid(const char *name);
int process_is_running(const char *name);

// Every pid whose name matches and whose command line has the arguments.
// 0 (out filled, possibly empty), or -1 for bad arguments or an unreadable
// /proc (out empty).
int process_find_pids(const char *name, const char *arg, const char *arg2, std::vector<pid_t> *out);

// When exactly one process matches, store its pid under `process_key` in the
// runtime state and return it; 0 when none matches, -2 when several do, -3
// when storing failed, -1 for bad arguments or a failed scan.
int process_track_unique_pid(const char *name, const char *arg, const char *arg2, const char *process_key);

// 0 when pid <= 0 or the process is gone; -1 when it is alive but its name
// (when `name` is given) or its command line (when `arg` is non-empty) does
// not match; 1 when alive and matching.
int process_verify_pid(pid_t pid, const char *name, const char *arg, const char *arg2);

// 1 when the pid stored under `process_key` exists and verifies as above.
int process_tracked_is_running(const char *process_key, const char *name, const char *arg, const char *arg2);

// 0 when the pid is gone (reaping it when it is a zombie child of ours) or
// not positive; -1 when it still exists after `timeout_ms`.
int process_wait_exit(pid_t pid, int timeout_ms);

// Results of the identity-checked signalling below.
constexpr int PROCESS_SIGNAL_SENT = 1;
constexpr int PROCESS_SIGNAL_GONE = 0;
constexpr int PROCESS_SIGNAL_MISMATCH = -1; // alive but another program: refused
constexpr int PROCESS_SIGNAL_FAILED = -2;   // bad arguments or the signal could not be sent

// Sends `sig` to `pid` only when it verifies as `name` with `arg`/`arg2`. At
// least one of `name` and `arg` must be non-empty: a bare pid is never trusted.
// The process is pinned (pidfd) before the check, so a pid reused between the
// check and the signal is not hit.
int process_signal_verified(pid_t pid, const char *name, const char *arg, const char *arg2, int sig);

// Identity-checked stop: SIGTERM, then up to `term_wait_ms` for it to go, then
// SIGKILL; the identity is checked again right before each signal. Returns 0
// when the process is gone (or was never there), PROCESS_SIGNAL_MISMATCH when
// a check refused to signal, PROCESS_SIGNAL_FAILED when a signal failed or the
// process outlived SIGKILL by 1 s.
int process_stop_verified(pid_t pid, const char *name, const char *arg, const char *arg2, int term_wait_ms);
