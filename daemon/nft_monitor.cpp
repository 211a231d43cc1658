// The nftables event monitor: an nfnetlink socket on the loop in the
// nftables group; any change of tables or chains schedules the Tailscale
// compatibility reconciliation, errors reopen it after 30 s. During our own
// bulk element loads it leaves the group and reconciles once afterwards.
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "apply/config_apply_lock.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "core/thread_annotations.h"
#include "daemon/daemon_clock.h"
#include "core/daemon_state.h"
#include "daemon/daemon_timers.h"
#include "daemon/loop_wakeup.h"
#include "daemon/netlink_monitor_socket.h"
#include "daemon/network_monitors.h"
#include "firewall/nft_manager.h"
#include "platform/loop.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr int kTailscaleBusyRetryMs = 2000;
constexpr int kTailscaleFailRetryMs = 5000;

const netlink_monitor_socket kSocket = {NETLINK_NETFILTER, 1u << (NFNLGRP_NFTABLES - 1), nullptr, "nft",
                                        LOG_LEVEL_WARN};

// The monitor's socket, its place in the group, and the Tailscale runs.
struct monitor_state {
  uloop_fd socket;
  std::atomic<int64_t> tailscale_runs{0};

  // Our own loads (the load window of the firewall layer) run on apply
  // threads and take the socket out of the group meanwhile: the kernel would
  // copy every element of the load into it, far more than its buffer holds.
  // The lock guards the socket's descriptor against those threads (the loop
  // thread opens and closes it under the lock) and the two flags.
  kx_mutex group_lock;
  bool own_load GUARDED_BY(group_lock) = false;      // an own load window is open
  bool out_of_group GUARDED_BY(group_lock) = false;  // the open socket left the group for it
  // Handed to the loop thread through the wake-up: a window closed, and the
  // error of joining the group again (0: joined, or nothing to join).
  std::atomic<bool> own_load_ended{false};
  std::atomic<int> rejoin_error{0};
};

monitor_state &monitor() { return process_wide<monitor_state>(); }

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
  daemon_timer_set(&daemon_timers().nft_monitor_reopen, NETWORK_MONITOR_REOPEN_MS);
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
  {
    monitor_state &m = monitor();
    kx_lock_guard lock(m.group_lock);
    if (m.socket.fd >= 0) return 0;
    netlink_monitor_socket how = kSocket;
    how.cb = nft_monitor_cb;
    // Opened while one of our loads runs: it joins when the load ends.
    if (m.own_load) how.groups = 0;
    if (netlink_monitor_socket_open(&m.socket, how) != 0) return -1;
    m.out_of_group = m.own_load;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "nftables event monitor started");
  tailscale_reconcile_schedule(TAILSCALE_RECONCILE_EVENT_DELAY_MS);
  return 0;
}

void nft_monitor_close() {
  monitor_state &m = monitor();
  kx_lock_guard lock(m.group_lock);
  netlink_monitor_socket_close(&m.socket);
  m.out_of_group = false;
}

void nft_monitor_own_load_begins() {
  monitor_state &m = monitor();
  kx_lock_guard lock(m.group_lock);
  m.own_load = true;
  if (m.socket.fd < 0 || m.out_of_group) return;
  if (netlink_monitor_socket_membership(m.socket.fd, NFNLGRP_NFTABLES, false) == 0)
    m.out_of_group = true;
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "nftables event monitor stays in its group during an element load: %s",
               strerror(errno));
}

void nft_monitor_own_load_ends() {
  monitor_state &m = monitor();
  {
    kx_lock_guard lock(m.group_lock);
    m.own_load = false;
    if (m.socket.fd >= 0 && m.out_of_group) {
      if (netlink_monitor_socket_membership(m.socket.fd, NFNLGRP_NFTABLES, true) == 0)
        m.out_of_group = false;
      else
        m.rejoin_error.store(errno ? errno : EIO);
    }
  }
  m.own_load_ended.store(true);
  reload_wakeup_notify();
}

void nft_monitor_after_own_load() {
  monitor_state &m = monitor();
  if (!m.own_load_ended.exchange(false)) return;
  // What others changed while the monitor was out of the group went unseen:
  // one reconciliation covers it, and our own load.
  if (int err = m.rejoin_error.exchange(0)) {
    log_monitor_error(err);
    nft_monitor_failed();
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Own nft element load finished; scheduling Tailscale rule reconciliation");
  tailscale_reconcile_schedule(TAILSCALE_RECONCILE_EVENT_DELAY_MS);
}

void nft_monitor_reopen_cb(uloop_timeout *t) {
  if (daemon_shutdown_requested.load() || monitor().socket.fd >= 0) return;
  if (nft_monitor_open() == 0) return;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to reopen nftables event monitor: %s; retrying in %d seconds",
             strerror(errno), NETWORK_MONITOR_REOPEN_MS / 1000);
  daemon_timer_set(t, NETWORK_MONITOR_REOPEN_MS);
}

void tailscale_reconcile_schedule(int delay_ms) {
  if (daemon_shutdown_requested.load()) return;
  uloop_timeout *t = &daemon_timers().tailscale_retry;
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
  monitor().tailscale_runs++;
  int rc = nft_reconcile_tailscale_compat();
  config_apply_unlock();
  if (rc < 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Tailscale nft compatibility reconciliation failed; retrying");
    daemon_timer_set(t, kTailscaleFailRetryMs);
  } else if (rc > 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Tailscale nft compatibility restored after firewall change");
  }
}

int64_t tailscale_reconcile_run_count() { return monitor().tailscale_runs.load(); }
