// The WAN route monitor: an rtnetlink socket on the loop listening to links,
// IPv4 addresses and IPv4/IPv6 routes; relevant events schedule a WAN
// reconciliation and a Premium refresh scan, errors reopen it after 30 s.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

#include "components/premium_refresh.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "daemon/daemon_clock.h"
#include "core/daemon_state.h"
#include "daemon/daemon_timers.h"
#include "daemon/netlink_monitor_socket.h"
#include "daemon/network_monitors.h"
#include "daemon/network_monitors_internal.h"
#include "platform/loop.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";

struct route_socket_tag {};
uloop_fd &route_socket() { return process_wide<uloop_fd, route_socket_tag>(); }

void route_monitor_cb(uloop_fd *u, unsigned int events);

void route_monitor_fail() {
  int err = errno;
  if (err == 0 || err == EAGAIN) err = EIO;
  logger_log(LOG_LEVEL_ERR, kModule, "WAN route monitor failed: %s; reopening in %d seconds", strerror(err),
             NETWORK_MONITOR_REOPEN_MS / 1000);
  route_monitor_close();
  daemon_timer_set(&daemon_timers().route_monitor_reopen, NETWORK_MONITOR_REOPEN_MS);
  wan_reconcile_schedule(WAN_RECONCILE_EVENT_DELAY_MS);
}

void route_monitor_cb(uloop_fd *u, unsigned int) {
  int rc;
  bool deleted = false;
  if (u->eof || u->error) {
    errno = EIO;
    rc = -1;
  } else if (u->fd < 0) {
    errno = EBADF;
    rc = -1;
  } else {
    errno = 0;
    rc = nl_route_monitor_drain(u->fd, &deleted);
  }
  if (deleted) wan_reconcile_note_link_deleted();
  if (rc < 0) {
    route_monitor_fail();
    return;
  }
  if (rc == 0) return;
  if (rc == 1)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Route, IPv4 address, or link change detected; scheduling network reconciliation");
  else
    logger_log(LOG_LEVEL_WARN, kModule, "WAN route event stream lost state; scheduling full reconciliation");
  premium_refresh_request_stop();
  wan_reconcile_schedule(WAN_RECONCILE_EVENT_DELAY_MS);
  daemon_timer_set(&daemon_timers().premium_refresh_scan, 1000);
}

}  // namespace

int route_monitor_open() {
  if (route_socket().fd >= 0) return 0;
  static const netlink_monitor_socket kSocket = {
      NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, route_monitor_cb, "route",
      LOG_LEVEL_DEBUG};
  if (netlink_monitor_socket_open(&route_socket(), kSocket) != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kModule, "WAN route event monitor started");
  wan_reconcile_schedule(WAN_RECONCILE_EVENT_DELAY_MS);
  return 0;
}

void route_monitor_close() { netlink_monitor_socket_close(&route_socket()); }

void route_monitor_reopen_cb(uloop_timeout *t) {
  if (daemon_shutdown_requested.load() || route_socket().fd >= 0) return;
  if (route_monitor_open() == 0) return;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to reopen WAN route monitor: %s; retrying in %d seconds", strerror(errno),
             NETWORK_MONITOR_REOPEN_MS / 1000);
  daemon_timer_set(t, NETWORK_MONITOR_REOPEN_MS);
}
