// Reports work this process cannot do: a part of the system not built yet,
// or a hook the upper layers did not install here (the program installs
// every hook at start, so only a partial process, such as a unit test,
// reaches one). Logged once per feature at ERR and said once on standard
// error, so a command that reaches it fails visibly instead of succeeding
// silently.
#pragma once

void feature_unavailable(const char *module, const char *feature);
// True once any feature_unavailable() was reached in this process.
bool feature_unavailable_reached();
// For tests that run many cases in one process: forgets every report, as a
// new process starts, so a case can tell what it reached itself. The program
// never calls it.
void feature_unavailable_forget();
