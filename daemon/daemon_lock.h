// The daemon's single-instance lock /var/run/kestrelix.lock: an exclusive,
// non-blocking flock on a close-on-exec descriptor held for the life of the
// service, with the daemon's pid recorded in the runtime state.
#pragma once

inline constexpr const char *DAEMON_LOCK_PATH = "/var/run/kestrelix.lock";

// 0 when taken (pid recorded); -1 after logging why not ("Another daemon
// instance is running" when it is held elsewhere).
int daemon_acquire_lock();
// Deletes the pid record and, when held, unlocks and closes the lock.
void daemon_release_lock();
// 1 while held.
int daemon_lock_held();
