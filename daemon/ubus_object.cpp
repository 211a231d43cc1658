// The daemon's bus connection and object (see ubus_object.h).
#include "daemon/ubus_object.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "daemon/daemon_clock.h"
#include "core/daemon_state.h"
#include "daemon/daemon_timers.h"
#include "daemon/notification_broker.h"
#include "daemon/ubus_methods.h"
#include "platform/ubus_client.h"

namespace {

constexpr const char *kModule = "daemon";

ubus_context *g_ctx = nullptr;
bool g_reconnect_pending = false;
ubus_object_type g_type;
ubus_object g_object;

void object_prepare() {
  int count = 0;
  const ubus_method *methods = daemon_ubus_methods(&count);
  g_type.name = DAEMON_UBUS_OBJECT_NAME;
  g_type.methods = methods;
  g_type.n_methods = count;
  g_object.name = DAEMON_UBUS_OBJECT_NAME;
  g_object.type = &g_type;
  g_object.methods = methods;
  g_object.n_methods = count;
}

void add_socket_to_loop(ubus_context *ctx) {
  if (ctx->sock.fd >= 0 && !ctx->sock.registered) uloop_fd_add(&ctx->sock, ULOOP_READ | ULOOP_BLOCKING);
}

}  // namespace

ubus_context *daemon_ubus_context() { return g_ctx; }

int daemon_ubus_reconnect_pending() { return g_reconnect_pending ? 1 : 0; }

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
  if (!g_ctx || g_ctx->sock.fd < 0) return UBUS_STATUS_CONNECTION_FAILED;
  if (g_object.id != 0) return UBUS_STATUS_OK;
  object_prepare();
  int rc = ubus_add_object(g_ctx, &g_object);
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
  g_ctx = ctx;
  add_socket_to_loop(ctx);
  return daemon_ubus_register_object();
}

void daemon_ubus_connection_lost(ubus_context *ctx) {
  if (ctx != g_ctx || daemon_shutdown_requested.load()) return;
  notification_broker_connection_lost();
  if (ctx->sock.registered && uloop_fd_delete(&ctx->sock) < 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to remove disconnected ubus socket from uloop");
  if (g_reconnect_pending) return;
  g_reconnect_pending = true;
  logger_log(LOG_LEVEL_ERR, kModule, "ubus connection lost, reconnecting...");
  daemon_timer_set(&daemon_timers.ubus_reconnect, DAEMON_UBUS_LOST_RETRY_MS);
}

void daemon_ubus_reconnect_cb(uloop_timeout *) {
  if (daemon_shutdown_requested.load()) {
    g_reconnect_pending = false;
    return;
  }
  int rc;
  if (g_ctx) {
    rc = ubus_reconnect(g_ctx, UBUS_DEFAULT_SOCKET);
    if (rc != UBUS_STATUS_OK) {
      g_ctx->sock.fd = -1;
    } else {
      rc = daemon_ubus_set_cloexec(g_ctx);
      if (rc == UBUS_STATUS_OK) {
        add_socket_to_loop(g_ctx);
        rc = daemon_ubus_register_object();
      }
    }
  } else {
    rc = daemon_ubus_connect();
  }
  if (rc != UBUS_STATUS_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "ubus reconnect failed: %d (%s), retrying...", rc, ubus_strerror(rc));
    daemon_timer_set(&daemon_timers.ubus_reconnect, DAEMON_UBUS_RETRY_MS);
    return;
  }
  notification_broker_set_context(g_ctx);
  g_reconnect_pending = false;
  logger_log(LOG_LEVEL_INFO, kModule, "ubus reconnected");
}

void daemon_ubus_start() {
  if (daemon_ubus_connect() != UBUS_STATUS_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to initialize ubus, will retry");
    g_reconnect_pending = true;
    daemon_timer_set(&daemon_timers.ubus_reconnect, DAEMON_UBUS_RETRY_MS);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "ubus connected");
}

void daemon_ubus_free() {
  if (!g_ctx) return;
  ubus_free(g_ctx);
  g_ctx = nullptr;
  g_object.id = 0;
  g_reconnect_pending = false;
}
