// The daemon's bus connection and object (see ubus_object.h).
#include "daemon/ubus_object.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "daemon/bus_context.h"
#include "daemon/daemon_clock.h"
#include "core/daemon_state.h"
#include "daemon/daemon_timers.h"
#include "daemon/notification_broker.h"
#include "daemon/ubus_methods.h"
#include "platform/process_wide.h"
#include "platform/ubus_client.h"

namespace {

constexpr const char *kModule = "daemon";

// Whether a reconnect is under way, and the daemon's object with its type
// (loop thread only; the connection is recorded in bus_context.h).
struct bus_state {
  bool reconnect_pending = false;
  ubus_object_type type;
  ubus_object object;
};

bus_state &bus() { return process_wide<bus_state>(); }

void object_prepare() {
  int count = 0;
  const ubus_method *methods = daemon_ubus_methods(&count);
  bus_state &b = bus();
  b.type.name = DAEMON_UBUS_OBJECT_NAME;
  b.type.methods = methods;
  b.type.n_methods = count;
  b.object.name = DAEMON_UBUS_OBJECT_NAME;
  b.object.type = &b.type;
  b.object.methods = methods;
  b.object.n_methods = count;
}

void add_socket_to_loop(ubus_context *ctx) {
  if (ctx->sock.fd >= 0 && !ctx->sock.registered) uloop_fd_add(&ctx->sock, ULOOP_READ | ULOOP_BLOCKING);
}

}  // namespace

int daemon_ubus_reconnect_pending() { return bus().reconnect_pending ? 1 : 0; }

int daemon_ubus_set_cloexec(ubus_context *ctx) {
  if (!ctx || ctx->sock.fd < 0) return UBUS_STATUS_CONNECTION_FAILED;
  int flags = fcntl(ctx->sock.fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC)) return UBUS_STATUS_OK;
  if (flags < 0 || fcntl(ctx->sock.fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to set FD_CLOEXEC on ubus socket: %s", strerror(errno));
    return UBUS_STATUS_SYSTEM_ERROR;
  }
  return UBUS_STATUS_OK;
}

int daemon_ubus_register_object() {
  ubus_context *ctx = daemon_ubus_context();
  if (!ctx || ctx->sock.fd < 0) return UBUS_STATUS_CONNECTION_FAILED;
  if (bus().object.id != 0) return UBUS_STATUS_OK;
  object_prepare();
  int rc = ubus_add_object(ctx, &bus().object);
  if (rc != UBUS_STATUS_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to register ubus object: %d (%s)", rc, ubus_strerror(rc));
    return rc;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "ubus object '%s' registered", DAEMON_UBUS_OBJECT_NAME);
  return UBUS_STATUS_OK;
}

int daemon_ubus_connect() {
  ubus_context *ctx = ubus_connect(UBUS_DEFAULT_SOCKET);
  if (!ctx) return UBUS_STATUS_CONNECTION_FAILED;
  ctx->connection_lost = daemon_ubus_connection_lost;
  int rc = daemon_ubus_set_cloexec(ctx);
  if (rc != UBUS_STATUS_OK) {
    // A bus socket a child could inherit is never kept.
    ubus_free(ctx);
    return rc;
  }
  daemon_ubus_context_set(ctx);
  add_socket_to_loop(ctx);
  return daemon_ubus_register_object();
}

void daemon_ubus_connection_lost(ubus_context *ctx) {
  if (ctx != daemon_ubus_context() || daemon_shutdown_requested.load()) return;
  notification_broker_connection_lost();
  if (ctx->sock.registered && uloop_fd_delete(&ctx->sock) < 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to remove disconnected ubus socket from uloop");
  if (bus().reconnect_pending) return;
  bus().reconnect_pending = true;
  logger_log(LOG_LEVEL_ERR, kModule, "ubus connection lost, reconnecting...");
  daemon_timer_set(&daemon_timers().ubus_reconnect, DAEMON_UBUS_LOST_RETRY_MS);
}

void daemon_ubus_reconnect_cb(uloop_timeout *) {
  if (daemon_shutdown_requested.load()) {
    bus().reconnect_pending = false;
    return;
  }
  int rc;
  if (ubus_context *ctx = daemon_ubus_context()) {
    rc = ubus_reconnect(ctx, UBUS_DEFAULT_SOCKET);
    if (rc != UBUS_STATUS_OK) {
      ctx->sock.fd = -1;
    } else {
      rc = daemon_ubus_set_cloexec(ctx);
      if (rc == UBUS_STATUS_OK) {
        add_socket_to_loop(ctx);
        rc = daemon_ubus_register_object();
      }
    }
  } else {
    rc = daemon_ubus_connect();
  }
  if (rc != UBUS_STATUS_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "ubus reconnect failed: %d (%s), retrying...", rc, ubus_strerror(rc));
    daemon_timer_set(&daemon_timers().ubus_reconnect, DAEMON_UBUS_RETRY_MS);
    return;
  }
  notification_broker_set_context(daemon_ubus_context());
  bus().reconnect_pending = false;
  logger_log(LOG_LEVEL_INFO, kModule, "ubus reconnected");
}

void daemon_ubus_start() {
  if (daemon_ubus_connect() != UBUS_STATUS_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to initialize ubus, will retry");
    bus().reconnect_pending = true;
    daemon_timer_set(&daemon_timers().ubus_reconnect, DAEMON_UBUS_RETRY_MS);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "ubus connected");
}

void daemon_ubus_free() {
  ubus_context *ctx = daemon_ubus_context();
  if (!ctx) return;
  ubus_free(ctx);
  daemon_ubus_context_set(nullptr);
  bus().object.id = 0;
  bus().reconnect_pending = false;
}
