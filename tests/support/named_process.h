// A stand-in process for tests that find programs by name: a copy of the shell under a
// program's name, idling with the given words on its command line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts `<dir>/<name> -c <idle loop> <words...>`; `detached` makes it a
// grandchild (not ours, as a leftover of an earlier run is). The pid, or -1.
pid_t named_process_spawn(const std::string &dir, const std::string &name, const std::vector<std::string> &words,
                           bool detached);
// SIGKILL and reap (a child of ours); nothing for pid <= 0.
void named_process_kill(pid_t pid);
// The process is alive and not a zombie.
bool named_process_alive(pid_t pid);
