// The app-link bridge program (marrowby-bridge): resolves happ://,
// v2raytun:// and incy:// subscriptions that plain HTTP cannot fetch.
#pragma once

#include <string>

// 0 with the body, or 711 (the provider refused), 713 (a retry may help) or
// 610, with an error text and the network-failure flag.
int subscription_bridge_fetch(const std::string &request_text, int timeout_ms, const char *proxy_url,
                              const char *log_label, const char *masked_url, std::string *out_body,
                              std::string *error, bool *network_failure);
// 1 when the text names a network failure (time-outs, refused or reset
// connections, unreachable hosts, name lookups).
int subscription_error_is_network(const char *text);
