// The command `daemon`: start-up of the long-running service and its loop.
#pragma once

// 0 after an orderly stop, 1 when start-up fails before the loop.
int daemon_run(int verbose);
