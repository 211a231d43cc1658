// The nftables event monitor: an nfnetlink socket on the loop in the
// nftables group; any change of tables or chains schedules the Tailscale
// compatibility reconciliation, errors reopen it after 30 s.
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "apply/config_apply_lock.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "daemon/daemon_clock.h"
#include "core/daemon_state.h"
#include "daemon/daemon_timers.h"
#include "daemon/netlink_monitor_socket.h"
#include "daemon/network_monitors.h"
#include "firewall/nft_manager.h"
#include "platform/loop.h"

namespace {

constexpr const char kModule[] = "daemon";
constexpr int kTailscaleBusyRetryMs = 2000;
constexpr int kTailscaleFailRetryMs = 5000;

uloop_fd g_nft_fd;
std::atomic<int64_t> g_tailscale_runs{0};

void log_monitor_error(int err) {
  logger_log(LOG_LEVEL_ERR, kModule, "nftables event monitor failed: %s; reopening in %d seconds", strerror(err),
             NETWORK_MONITOR_REOPEN_MS / 1000);
}

void log_monitor_warn(const char *what) {
  logger_log(LOG_LEVEL_WARN, kModule,
             "nftables event monitor socket reported %s without an error code; reopening in %d seconds", what,
             NETWORK_MONITOR_REOPEN_MS / 1000);
}

void nft_monitor_failed() {
  nft_monitor_close();
  daemon_timer_set(&daemon_timers.nft_monitor_reopen, NETWORK_MONITOR_REOPEN_MS);
  tailscale_reconcile_schedule(TAILSCALE_RECONCILE_EVENT_DELAY_MS);
}

void nft_monitor_cb(uloop_fd *u, unsigned int) {
  if (u->eof || u->error) {
    int err = 0;
    socklen_t len = sizeof err;
    if (u->fd < 0 || getsockopt(u->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = u->fd < 0 ? EBADF : errno;
    if (err != 0)
      log_monitor_error(err);
    else
      log_monitor_warn(u->eof && u->error ? "error/EOF" : u->error ? "error" : "EOF");
    nft_monitor_failed();
    return;
  }
  if (u->fd < 0) {
    log_monitor_error(EBADF);
    nft_monitor_failed();
    return;
  }
  errno = 0;
  int rc = nft_monitor_read_events(u->fd);
  if (rc == 1) {
    tailscale_reconcile_schedule(TAILSCALE_RECONCILE_EVENT_DELAY_MS);
  } else if (rc == 2) {
    logger_log(LOG_LEVEL_WARN, kModule, "nftables event stream lost state; scheduling full Tailscale rule reconciliation");
    tailscale_reconcile_schedule(TAILSCALE_RECONCILE_EVENT_DELAY_MS);
  } else if (rc < 0) {
    if (errno != 0)
      log_monitor_error(errno);
    else
      log_monitor_warn("read failure");
    nft_monitor_failed();
  }
}

}  // namespace

int nft_monitor_open() {
  if (g_nft_fd.fd >= 0) return 0;
  static const netlink_monitor_socket kSocket = {NETLINK_NETFILTER, 1u << (NFNLGRP_NFTABLES - 1), nft_monitor_cb, "nft",
                                                  LOG_LEVEL_WARN};
  if (netlink_monitor_socket_open(&g_nft_fd, kSocket) != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kModule, "nftables event monitor started");
  tailscale_reconcile_schedule(TAILSCALE_RECONCILE_EVENT_DELAY_MS);
  return 0;
}

void nft_monitor_close() { netlink_monitor_socket_close(&g_nft_fd); }

void nft_monitor_reopen_cb(uloop_timeout *t) {
  if (daemon_shutdown_requested.load() || g_nft_fd.fd >= 0) return;
  if (nft_monitor_open() == 0) return;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to reopen nftables event monitor: %s; retrying in %d seconds",
             strerror(errno), NETWORK_MONITOR_REOPEN_MS / 1000);
  daemon_timer_set(t, NETWORK_MONITOR_REOPEN_MS);
}

void tailscale_reconcile_schedule(int delay_ms) {
  if (daemon_shutdown_requested.load()) return;
  uloop_timeout *t = &daemon_timers.tailscale_retry;
  if (t->pending && uloop_timeout_remaining64(t) <= daemon_period_ms(delay_ms)) return;
  if (daemon_timer_set(t, delay_ms) != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to schedule Tailscale nft compatibility reconciliation");
}

void tailscale_retry_cb(uloop_timeout *t) {
  if (daemon_shutdown_requested.load()) return;
  if (!config_apply_trylock()) {
    daemon_timer_set(t, kTailscaleBusyRetryMs);
    return;
  }
  g_tailscale_runs++;
  int rc = nft_reconcile_tailscale_compat();
  config_apply_unlock();
  if (rc < 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Tailscale nft compatibility reconciliation failed; retrying");
    daemon_timer_set(t, kTailscaleFailRetryMs);
  } else if (rc > 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Tailscale nft compatibility restored after firewall change");
  }
}

int64_t tailscale_reconcile_run_count() { return g_tailscale_runs.load(); }
