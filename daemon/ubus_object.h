// The daemon's bus connection and its object `kestrelix`: connect at
// start-up, register the object, survive a lost connection by reconnecting
// on a timer (2 s after a failed attempt, 1 s after a loss), free at stop.
// Everything here runs on the loop thread.
#pragma once

struct ubus_context;
struct uloop_timeout;

inline constexpr const char *DAEMON_UBUS_OBJECT_NAME = "kestrelix";
constexpr int DAEMON_UBUS_RETRY_MS = 2000;
constexpr int DAEMON_UBUS_LOST_RETRY_MS = 1000;

// Connects to the default socket, installs the lost-connection callback,
// sets close-on-exec, adds the socket to the loop and registers the object:
// 0 or a bus status.
int daemon_ubus_connect();
// 0, 10 (no context or socket) or 13 (fcntl failed).
int daemon_ubus_set_cloexec(ubus_context *ctx);
// 0 or the bus status of the registration; an object that holds an id is
// left alone.
int daemon_ubus_register_object();
void daemon_ubus_connection_lost(ubus_context *ctx);
void daemon_ubus_reconnect_cb(uloop_timeout *t);

// Start-up: connect, or log "Failed to initialize ubus, will retry" and arm
// the reconnect timer.
void daemon_ubus_start();
// Shutdown: frees the connection (the object is forgotten with it).
void daemon_ubus_free();
// 1 while a reconnect is pending.
int daemon_ubus_reconnect_pending();
