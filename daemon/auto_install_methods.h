// The bus method `auto_install`: the owner's manual run of the maintenance
// pass (install, update, configure the managed components) on a worker of
// its own, optionally followed by a configuration reload. The method answers
// at once with "accepted"; the loop's poll collects the worker and schedules
// a retry the pass asked for.
#pragma once

struct uloop_timeout;
struct ubus_context;
struct ubus_object;
struct ubus_request_data;
struct blob_attr;

// `auto_install` {expect_reload, reset_sections_state}: {"success": true,
// "accepted": true}, or {"success": false, "error": code} with "failover_busy",
// "busy", "reset_sections_state_failed", "no_memory" or "thread_create_failed".
int ubus_handle_auto_install(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                             const blob_attr *msg);

// Every 1000 ms while a manual worker runs: collects it once done, detaches
// it after 300 polls.
void auto_install_poll_cb(uloop_timeout *t);
