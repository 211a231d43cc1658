// The Clash API client of the running sing-box as the daemon's life cycle
// uses it: set up from UCI, dropped at shutdown, and its statistics cache
// poll stopped; and a client bound to one controller.
#pragma once

#include <json-c/json.h>

#include <string>

#include "platform/json_ptr.h"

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

// ---- one controller ---------------------------------------------------------
// A client bound to one controller and its secret, for a caller that talks
// to a controller other than the main sing-box's (a bootstrap carrier's
// temporary one) without touching the process-wide client.
struct clash_api_endpoint {
  std::string base;    // "http://127.0.0.2:20003"
  std::string secret;  // sent as a bearer token; never logged
  int timeout_s = 5;
};

// true when the controller answers GET /version.
bool clash_api_endpoint_version(const clash_api_endpoint &api);
// GET /proxies/{name}: the proxy object, none on failure.
json_ptr clash_api_endpoint_proxy(const clash_api_endpoint &api, const char *name);
// PUT /proxies/{group} {"name": member}; true on 2xx.
bool clash_api_endpoint_select(const clash_api_endpoint &api, const char *group, const char *member);
// GET /group/{group}/delay?url=…&timeout=…: the member -> delay map, none
// when the test gave no result.
json_ptr clash_api_endpoint_group_delay(const clash_api_endpoint &api, const char *group, const char *url,
                                        int timeout_ms);
// The member a group selects now, following one "__auto" level; "" when
// the controller does not answer or the group has none.
std::string clash_api_endpoint_selected(const clash_api_endpoint &api, const char *group);
