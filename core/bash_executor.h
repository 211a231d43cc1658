// The one way the daemon runs a shell snippet: "sh -c" in a process group of
// its own, started without copying the daemon, output captured without ever
// blocking, a time-out in seconds that kills the whole group, and a single
// integer outcome.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t BASH_EXECUTOR_SCRIPT_MAX = 65536;
constexpr int BASH_EXECUTOR_TIMEOUT_MAX = 2147483; // seconds; keeps the limit in ms within 32 bits

// Runs `script` with "sh -c". Returns the exit status 0..255, or -1 for
// invalid parameters, a script too large, pipe or fork failure, death by a
// signal, a time-out or a lost child. Output (standard output and standard
// error together) is captured only when both `out` and `out_size` are given;
// `out` is then always NUL-terminated and holds at most out_size - 1 bytes.
// Without capture the child inherits the caller's standard output and error.
int bash_executor_run_timeout(const char *script, int timeout_seconds, char *out = nullptr,
                              size_t out_size = 0);

// The same with the capture in a string: `out` is cleared first and keeps at
// most `out_limit` bytes (the rest is read and discarded). A null `out` runs
// without capture. A script with an embedded NUL is refused as invalid.
int bash_executor_run_timeout(const std::string &script, int timeout_seconds, std::string *out,
                              size_t out_limit);

// The same without capture, the script's standard output on `output_fd`
// and its standard error on `error_fd` (-1: `output_fd` as well), which the
// caller keeps: what the script starts in the background may hold them for
// as long as it runs.
int bash_executor_run_to_fd(const char *script, int timeout_seconds, int output_fd, int error_fd = -1);

// How a command ended: its exit status (-1 when it did not exit), the signal
// that killed it (0 none), that its time ran out, or that the daemon's stop
// ended it.
struct command_outcome {
  int status = -1;
  int signal = 0;
  bool timed_out = false;
  bool stopped_for_shutdown = false;
};

// Whether a stop of the daemon (daemon_shutdown_requested) ends a command:
// the work of an apply that the stop will undo anyway does, the stop's own
// work never does.
enum class command_stop { run_to_end, on_shutdown };

// The program argv[0] (a path, or a name looked up on PATH) with its
// arguments, run directly without a shell, supervised like a script: own
// process group, output captured as above, the whole group killed after
// timeout_ms, or, with command_stop::on_shutdown, within a tenth of a second
// of a stop request (not started at all once one was made). Returns as
// bash_executor_run_timeout (a command ended by the stop gives -1);
// `outcome` tells why a run gave -1.
int command_run_argv_timeout(const std::vector<std::string> &argv, int timeout_ms, std::string *out,
                             size_t out_limit, command_outcome *outcome = nullptr,
                             command_stop stop = command_stop::run_to_end);

// Sends `sig` to the process group `pgid`; nothing for pgid < 1. A group that
// no longer exists is not an error; any other failure is logged with `phase`.
void bash_executor_signal_group(pid_t pgid, int sig, const char *phase);

// Commands killed for running too long (or that could no longer be
// supervised) since the process started; reported as "bash_timeouts".
uint32_t bash_executor_timeout_count();

// How often the calling thread's commands went to sleep waiting for their
// child or its output. A wait ends when the child exits or writes, not on a
// period, so a quiet command costs a few waits whatever its length.
uint64_t bash_executor_thread_waits();
