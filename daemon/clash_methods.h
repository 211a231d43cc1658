// The bus methods through which the web interface reaches the running
// sing-box's Clash API and the FPTN clients' status APIs: pass-through and
// selector requests answered later from worker threads, and the statistics
// answered at once from the Clash statistics cache.
#pragma once

#include <cstddef>
#include <string>

#include "platform/ubus_client.h"
#include "platform/ubus_message.h"

// A forwarded reply goes back in one bus message: its body may take all of
// it but the room of the reply's other members. A longer reply fails the
// call ("reply too large") instead of failing the bus reply.
constexpr size_t CLASH_PROXY_REPLY_MAX = UBUS_MAX_MSGLEN - 4096;
// The longest a pass-through waits; a longer time-out asked for is cut to it.
constexpr int CLASH_PROXY_TIMEOUT_MAX_S = 60;
// Forwarded requests (clash_proxy, fptn_proxy, clash_select) under way at
// once, each on a thread of its own holding up to a reply: past it, "busy".
constexpr size_t CLASH_PROXY_WORKERS_MAX = 8;

int ubus_handle_clash_proxy(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                            const blob_attr *msg);
int ubus_handle_fptn_proxy(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                           const blob_attr *msg);
int ubus_handle_clash_select(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                             const blob_attr *msg);
int ubus_handle_clash_traffic(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                              const blob_attr *msg);
int ubus_handle_clash_memory(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                             const blob_attr *msg);
int ubus_handle_clash_ready(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                            const blob_attr *msg);

// The FPTN status API requests that may pass: GET "/status", GET
// "/proxies/<name>/delay?timeout=<1..10000>" and PUT "/proxies/FPTN" with a
// body of 1 to 1023 bytes.
bool fptn_request_allowed(const std::string &method, const std::string &path, const std::string &body);
// Whole seconds of a pass-through time-out in ms (10 when not positive, at
// most CLASH_PROXY_TIMEOUT_MAX_S).
int clash_proxy_timeout_s(int timeout_ms);

// The stop: every forwarded request under way is answered "daemon is stopping".
void ubus_proxy_requests_close();
