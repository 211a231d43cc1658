// The bus methods through which the web interface reaches the running
// sing-box's Clash API and the FPTN clients' status APIs: pass-through and
// selector requests answered later from worker threads, and the statistics
// answered at once from the Clash statistics cache.
#pragma once

#include <string>

#include "platform/ubus_client.h"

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
// Whole seconds of a pass-through time-out in ms (10 when not positive).
int clash_proxy_timeout_s(int timeout_ms);

// Shutdown: proxy requests still running are dropped without a reply.
void ubus_proxy_requests_close();
