// The Clash API client of the running sing-box as the daemon's life cycle
// uses it: set up from UCI, dropped at shutdown, and its statistics cache
// poll stopped.
#pragma once

// Initialises the client from engine.clash_api_port and the secret; 0 on
// success.
int clash_api_auto_init();
// Makes the client uninitialised.
void clash_api_cleanup();
// Shutdown: cancels the statistics cache poll when it runs ("Cache poll
// stopped") and resets the cached statistics.
void clash_cache_shutdown();
