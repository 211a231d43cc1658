// The DNS benchmark as the daemon's loop sees it: whether one runs, and its
// stop at shutdown.
#pragma once

// 1 while a benchmark or pair test runs.
int dns_benchmark_is_running();
// Shutdown: stops a running benchmark (kills its temporary sing-box, joins
// its thread) and closes its self-pipe.
void dns_benchmark_stop();
