// The method table of the bus object `kestrelix` and the bus work the
// shutdown winds down.
#pragma once

struct ubus_method;

// The table (its storage lives for the process) and its size.
const ubus_method *daemon_ubus_methods(int *count);
// Shutdown: closes the queue of deferred get_logs requests, joining and
// freeing what is still queued.
void ubus_log_requests_close();
