// Stopping the processes a test started. Each test program marks its
// environment at start-up (process_tree_guard.cpp), a harness may add a mark
// of its own to what it starts: every descendant inherits the marks, even one
// that made a session of its own or outlived its parent.
#pragma once

#include <sys/types.h>

#include <string>

// SIGKILLs every process but the caller whose environment holds `entry`
// ("NAME=value"), again until none is left.
void process_tree_kill_marked(const std::string &entry);
// How many processes share the session of `member` (0 when it is gone): a
// helper started in a session of its own and what its launch left beside it.
int process_session_size(pid_t member);
