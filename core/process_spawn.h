// Starting a program from the daemon without copying it: posix_spawn (a
// vfork-style clone that shares the daemon's memory until the exec, so no
// page tables are copied however large the heap), with the child's signal
// state reset and its standard descriptors set up as asked.
#pragma once

#include <sys/types.h>

// Which process group or session the child lives in.
enum class spawn_group {
  inherit,     // the daemon's group and session
  own_group,   // a new process group led by the child (a kill of -pid reaches all it starts)
  own_session, // a new session (and group), detached from the daemon's terminal
};

struct spawn_request {
  // A path, or with `search_path` a name looked up on PATH.
  const char *program = nullptr;
  char *const *argv = nullptr;
  // nullptr: the daemon's environment.
  char *const *envp = nullptr;
  bool search_path = false;
  spawn_group group = spawn_group::inherit;
  // Placed on the child's standard input, output and error; -1 leaves the
  // daemon's. The caller keeps ownership (open them close-on-exec).
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // /dev/null as standard input instead of `stdin_fd`.
  bool stdin_null = false;
  // Close every descriptor above standard error in the child, also those the
  // daemon left inheritable.
  bool close_others = false;
};

// How a spawn went: the child's pid, or -1 with the error number and whether
// the program itself could not be run (as an exec failing in a forked child,
// which would exit 127; the child has then already gone and been reaped) or
// no process could be created at all (as a failed fork).
struct spawn_result {
  pid_t pid = -1;
  int error = 0;
  bool exec_failed = false;
};

// The child always starts with an empty signal mask and every signal at its
// default disposition: a signal the daemon blocks or ignores (SIGPIPE, the
// termination signals during shutdown) would otherwise survive the exec and
// make the program deaf to a SIGTERM or keep a broken pipeline running.
spawn_result process_spawn(const spawn_request &request);

// The same signal state for a child made with fork() right before its exec:
// an empty mask and every signal at its default disposition. Only
// async-signal-safe calls, so it may run in the child of a threaded process.
void process_child_reset_signals();
