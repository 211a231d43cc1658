// Stand-in processes for tests that find programs by name and command line:
// starting one, waiting until it is the process a scan would find, ending it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Room for the exec of a sanitized test program's child on a busy two-core
// machine; a start that takes longer has gone wrong.
constexpr int kNamedProcessStartMs = 30000;

// Waits until `pid` is the program a scan by name and command line finds: its
// name matches `name` the way the daemon matches names, and its command line
// ends with the words of `argv` after the program word (an interpreter that
// runs a script puts its own words first). Until its exec is done the process
// is a copy of the test program, and for a moment after the kernel has set the
// new name its command line still reads empty. Adds a test failure naming what
// it saw, and returns false, when the process ends or kNamedProcessStartMs
// passes first.
bool named_process_wait_started(pid_t pid, const std::string &name, const std::vector<std::string> &argv);

// Starts `<dir>/<name> -c <idle loop> <words...>` (a copy of the shell under a
// program's name) and waits until it has started as above; `detached` makes
// it a grandchild (not ours, as a leftover of an earlier run is). The pid, or
// -1 (the test failed).
pid_t named_process_spawn(const std::string &dir, const std::string &name, const std::vector<std::string> &words,
                           bool detached);
// SIGKILL and reap (a child of ours); nothing for pid <= 0.
void named_process_kill(pid_t pid);
// The process is alive and not a zombie.
bool named_process_alive(pid_t pid);
