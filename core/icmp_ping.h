// ICMP echo probes sent by the daemon itself (no `ping` program), optionally
// through one interface, and the reachability check built on them.
#pragma once

// Sends `count` echo requests to the dotted IPv4 `host`, one second apart,
// each waiting up to `reply_timeout_s` for its reply. Round-trip times in ms
// and the loss in percent go to the outputs that are given (min, avg and max
// are 0 when no reply came). 1 when at least one reply was accepted, 0 when
// none, -1 on invalid input or a socket failure.
int icmp_ping(const char *interface, const char *host, int count, int reply_timeout_s, double *min_ms,
              double *avg_ms, double *max_ms, double *loss_pct);

// Four probes to `host` through `interface`; true when any reply came.
bool ping_check(const char *interface, const char *host, int timeout_s);
