// Who runs when each loop timer fires: the one place that knows the owner of
// every timer in the table (daemon_timers.h), above all of them.
#pragma once

// Installs the callback of every timer (none is armed) and the jobs the two
// time-of-day timers run once due.
void daemon_timers_init();
