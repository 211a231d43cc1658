// The Clash API client of the running sing-box as the daemon's life cycle
// uses it: set up from UCI, dropped at shutdown, and its statistics cache
// poll stopped.
#pragma once

#include <string>

// Initialises the client from engine.clash_api_port and the secret; 0 on
// success.
int clash_api_auto_init();
// Points the process-wide client at a base URL ("http://host:port") with an
// optional secret; 0, or -1 when the client stays uninitialised.
int clash_api_init(const char *base_url, const char *secret);
// Delay tests through the running engine (timeout in milliseconds, URL of
// the probe); the reply text, empty on failure.
std::string clash_api_test_group_delay(const char *group, int timeout_ms, const char *url);
std::string clash_api_test_proxy_delay_json(const char *proxy, int timeout_ms, const char *url);
// Makes the client uninitialised.
void clash_api_cleanup();
// Shutdown: cancels the statistics cache poll when it runs ("Cache poll
// stopped") and resets the cached statistics.
void clash_cache_shutdown();
