// The daemon's bus context as the methods and workers see it: the one
// connection the bus object holds, for deferred replies. Loop thread only.
#pragma once

struct ubus_context;

// The process's bus context (none before the first successful connect and
// after the stop).
ubus_context *daemon_ubus_context();
// The bus object records its connection here when it connects or frees it.
void daemon_ubus_context_set(ubus_context *ctx);
