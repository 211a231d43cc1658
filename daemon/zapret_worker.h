// The daemon's zapret2 worker: the nightly strategies check (the monitor,
// then the YouTube routing verdict) and the bus refresh of the service's
// strategies, on one lifecycle slot polled by the loop.
#pragma once

struct blob_attr;
struct ubus_context;
struct ubus_object;
struct ubus_request_data;
struct uloop_timeout;

constexpr int ZAPRET_MODE_TIMER = 0;
constexpr int ZAPRET_MODE_BUS_REFRESH = 1;

// The busy test of refresh_zapret2_cv (aborting a running failover worker,
// keeping its state): "failover_busy", "busy", or nullptr when the refresh
// may start.
const char *zapret_refresh_busy();
// The bus method refresh_zapret2_cv: refuses when busy, else starts the
// worker in refresh mode and answers when it is done.
int zapret_refresh_request(ubus_context *ctx, ubus_request_data *req);

// The reply code of a refresh result ("api_or_config_error", ...), nullptr
// for success.
const char *zapret_refresh_error_code(int result);

// The bus method refresh_zapret2_cv (zapret_refresh_request).
int ubus_handle_refresh_zapret2_cv(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                                   const blob_attr *msg);

// The nightly strategies timer and the poll of the worker's slot.
void zapret_strategies_timer_cb(uloop_timeout *t);
void zapret_poll_cb(uloop_timeout *t);
