// The Clash API of the running sing-box: the process-wide client (a base URL
// and an optional bearer secret, replaced on settings reloads), the generic
// request routine for local JSON APIs (also used for the FPTN helpers'
// status APIs), one function per operation the daemon uses, the statistics
// cache the bus readers poll through, and a client bound to one controller.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http_body.h"
#include "platform/json_ptr.h"

// The longest secret the client sends; a longer one is refused at load
// rather than cut (a cut secret would never authenticate).
constexpr size_t CLASH_API_SECRET_MAX = 127;

// true when the secret can go into a bearer header as it is: at most
// CLASH_API_SECRET_MAX characters, no control character (CR/LF would split
// the header). An empty secret is acceptable (none sent).
bool clash_api_secret_acceptable(const char *secret);

// Points the process-wide client at a base URL ("http://host:port") with an
// optional secret; 0, or -1 when the client stays uninitialised (an
// unacceptable secret is refused with an ERR line that never shows it).
int clash_api_init(const char *base_url, const char *secret);
// clash_api_init with "http://127.0.0.1:<engine.clash_api_port>" and
// engine.yacd_secret_key.
int clash_api_auto_init();
// Makes the client uninitialised.
void clash_api_cleanup();

// true asks a running transfer to stop.
using clash_cancel_fn = bool (*)(void *arg);

struct clash_api_reply {
  long status = 0;   // HTTP status of a completed transfer
  std::string body;  // empty when nothing came
  // A failed transfer whose reply passed its cap, or whose growth the
  // memory refused (ended with an ERR line).
  http_body_refusal refused = http_body_refusal::none;
};

// The most a reply may hold. Whatever listens on the controller's port (any
// local program may bind it while the engine does not), a reply costs at
// most its cap in memory and its time-out in time: past the cap, or at a
// growth the memory refuses, the transfer ends and the call fails. Replies
// the daemon reads (a proxy, a group, a delay test, even every proxy of a
// large configuration) stay far below the general cap.
constexpr size_t CLASH_API_REPLY_MAX = size_t(4) << 20;
// The statistics poll's reply, read on the event loop: the counters and one
// entry per open connection (a few hundred bytes each, so some thousands of
// connections), read in one pass without building a document, so a poll
// holds the loop for its 1 s time-out and one linear read of at most this.
constexpr size_t CLASH_STATS_REPLY_MAX = size_t(2) << 20;

// One request to base + path (path begins with "/"). Time-outs in ms (1000
// connect and 10000 total when not positive). 0 when the transfer completed
// with any status, -1 otherwise; a reply past `reply_max` bytes fails.
int clash_api_http_request(const char *base, const char *secret, const char *method, const char *path,
                           const char *body, int connect_ms, int total_ms, clash_api_reply *out,
                           clash_cancel_fn cancel = nullptr, void *cancel_arg = nullptr,
                           size_t reply_max = CLASH_API_REPLY_MAX);
// The same through the process-wide client with one time-out in seconds for
// both; -1 without a transfer while the client is uninitialised.
int clash_api_request(const char *method, const char *path, const char *body, int timeout_s, clash_api_reply *out,
                      clash_cancel_fn cancel = nullptr, void *cancel_arg = nullptr,
                      size_t reply_max = CLASH_API_REPLY_MAX);
// The parsed body of a 2xx answer (an empty object for an empty body), else
// none.
json_ptr clash_api_request_json(const char *method, const char *path, const char *body, int timeout_s,
                                clash_cancel_fn cancel = nullptr, void *cancel_arg = nullptr);

json_ptr clash_api_get_proxies();
json_ptr clash_api_get_proxy_info(const char *name);
// 0 when the selector now uses the member, -1 otherwise: a 2xx answer
// that carries anything but nothing or one JSON object is no switch's answer.
int clash_api_select_proxy(const char *group, const char *member);
// The measured delay in ms, -1 on failure (time-out below 1: 5000 ms).
int clash_api_test_proxy_delay(const char *name, const char *url, int timeout_ms);
json_ptr clash_api_test_proxy_delay_json(const char *name, int timeout_ms, const char *url);
// The largest delay-test time-out the controller accepts (ms).
constexpr int CLASH_API_DELAY_TIMEOUT_MAX_MS = 32767;
// "/group/{group}/delay?url=…&timeout=…" with the group and URL
// percent-encoded and the time-out capped at what the controller accepts.
std::string clash_api_group_delay_path(const char *group, const char *url, int timeout_ms);
// member -> delay (time-out not positive: 10000 ms).
json_ptr clash_api_test_group_delay(const char *group, int timeout_ms, const char *url,
                                    clash_cancel_fn cancel = nullptr, void *cancel_arg = nullptr);
// 1 when GET /version answers 2xx with an empty body or a JSON object, else 0.
int clash_api_get_version();
// GET /version with the time-out in ms rounded up to seconds (10 s when not
// positive): true on a completed 2xx.
bool clash_api_probe_version(int timeout_ms);
// DELETE /connections: 0 when the engine closed its connections.
int clash_api_close_connections();
// The test URL of delay checks: the given one, else engine.testing_url, else
// the default probe URL.
std::string clash_api_test_url(const char *url);

// ---- statistics cache (event-loop thread only) -------------------------------
struct clash_stats_snapshot {
  int64_t download_total = 0;
  int64_t upload_total = 0;
  int32_t conn_count = 0;
  int64_t inuse = 0;
  int64_t oslimit = 0;
  bool ready = false;
  int64_t last_poll_ok = 0;  // epoch seconds
};

// The counters of a /connections reply (downloadTotal, uploadTotal, memory
// and the entries of connections), read token by token; 0, or -1 when the
// text is not one JSON object.
int clash_stats_parse(std::string_view text, clash_stats_snapshot *out);
// GET /connections (1 s, at most CLASH_STATS_REPLY_MAX): the counters; 0, or
// -1.
int clash_api_poll_connections(clash_stats_snapshot *out);
// A bus reader: notes it and starts the poll when stopped.
void clash_cache_touch();
// 0 with a copy once a poll has succeeded since start, -1 ("warming up").
int clash_cache_get_snapshot(clash_stats_snapshot *out);
// Shutdown: cancels the poll when it runs and forgets the statistics.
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
