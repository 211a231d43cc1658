// The notification broker as the daemon's life cycle sees it: started with
// the bus context at start-up, told about lost and new connections, stopped
// at shutdown.
#pragma once

struct ubus_context;

// Resets the queue, creates the broker pipe on the loop and starts the
// worker; 0, or -1 with the broker left off (start-up goes on).
int notification_broker_start(ubus_context *ctx);
// Stops the worker, cancels the broker timer and any call in flight, closes
// the pipe.
void notification_broker_stop();
// The bus connection is gone: forget the context and the peer's object.
void notification_broker_connection_lost();
// A (new) bus connection: use it and wake the worker.
void notification_broker_set_context(ubus_context *ctx);
