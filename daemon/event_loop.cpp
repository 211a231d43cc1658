// Signal and wake-up pipes of the daemon's loop (see event_loop.h).
#include "daemon/event_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "components/premium_refresh.h"
#include "core/daemon_state.h"
#include "core/logger.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_timers.h"
#include "daemon/loop_wakeup.h"
#include "daemon/network_monitors.h"
#include "daemon/reload_queue.h"
#include "daemon/worker_slot.h"
#include "platform/loop.h"
#include "platform/process_wide.h"
#include "platform/wakeup_pipe.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr int kSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGUSR1};

// The signal pipe and the wake-up pipe with their watches on the loop. The
// signal handler reaches it only after daemon_signals_install made it.
struct loop_pipes {
  wakeup_pipe signal_pipe;
  uloop_fd signal_fd;
  // The wake-up pipe's read end (its write end is published in
  // loop_wakeup.h).
  uloop_fd wakeup_fd;
  // What a stop signal runs (the orderly stop).
  daemon_stop_handler stop = nullptr;
};

loop_pipes &pipes() { return process_wide<loop_pipes>(); }

sigset_t held_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kSignals) sigaddset(&set, signo);
  return set;
}

}  // namespace

void daemon_signals_hold() {
  const sigset_t set = held_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void daemon_signals_release() {
  const sigset_t set = held_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void daemon_signal_handler(int signo) {
  // The flag lets start-up steps see a stop request before the loop exists
  // to read the pipe.
  if (signo == SIGTERM || signo == SIGINT) daemon_shutdown_requested.store(1);
  pipes().signal_pipe.notify(static_cast<unsigned char>(signo));
}

void daemon_request_stop() { kill(getpid(), SIGTERM); }

void daemon_set_stop_handler(daemon_stop_handler stop) { pipes().stop = stop; }

void reload_wakeup_cb(uloop_fd *u, unsigned int) {
  wakeup_pipe::drain_fd(u->fd);
  if (reload_reason_mask().load() != 0 && !worker_slot_of(WORKER_RELOAD).active.load())
    reload_timer_arm(RELOAD_DELAY_REQUEST);
  if (dns_verification_pending()) daemon_timer_set(&daemon_timers().dns_verification_watch, 100);
  if (premium_refresh_rescan_requested.exchange(0)) daemon_timer_set(&daemon_timers().premium_refresh_scan, 100);
  nft_monitor_after_own_load();
}

void daemon_handle_signal_pipe(uloop_fd *u, unsigned int) {
  for (;;) {
    unsigned char signo = 0;
    ssize_t n = read(u->fd, &signo, 1);
    if (n != 1) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "Signal received via pipe: %d", signo);
    switch (signo) {
      case SIGHUP:
        logger_log(LOG_LEVEL_INFO, kModule, "Received SIGHUP, requesting reload");
        reload_request_on_loop(RELOAD_REASON_FULL, RELOAD_DELAY_REQUEST);
        break;
      case SIGUSR1:
        logger_log(LOG_LEVEL_INFO, kModule, "Received SIGUSR1, requesting force lists update");
        lists_update_state_reset();
        reload_request_on_loop(RELOAD_REASON_FORCE_LISTS, RELOAD_DELAY_REQUEST);
        break;
      case SIGTERM:
      case SIGINT:
        logger_log(LOG_LEVEL_INFO, kModule, "Received signal %d, shutting down", signo);
        // The shutdown closes this pipe: nothing more is read from it.
        if (pipes().stop) pipes().stop();
        return;
      default:
        break;
    }
  }
}

int daemon_signals_install() {
  loop_pipes &p = pipes();
  if (p.signal_pipe.open() != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "pipe2() failed: %s", strerror(errno));
    return -1;
  }
  p.signal_fd.cb = daemon_handle_signal_pipe;
  p.signal_fd.fd = p.signal_pipe.read_fd();
  struct sigaction sa {};
  sa.sa_handler = daemon_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : kSignals) sigaction(signo, &sa, nullptr);
  daemon_signals_release();
  return 0;
}

void daemon_handle_pending_signals() {
  loop_pipes &p = pipes();
  if (p.signal_fd.fd >= 0) daemon_handle_signal_pipe(&p.signal_fd, 0);
}

int daemon_event_loop_setup() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "pipe2() for reload_wakeup failed: %s", strerror(errno));
    return -1;
  }
  loop_pipes &p = pipes();
  uloop_fd_add(&p.signal_fd, ULOOP_READ);

  p.wakeup_fd.cb = reload_wakeup_cb;
  p.wakeup_fd.fd = fds[0];
  uloop_fd_add(&p.wakeup_fd, ULOOP_READ);
  reload_wakeup_publish(fds[1]);
  return 0;
}

void daemon_signals_ignore() {
  for (int signo : kSignals) signal(signo, SIG_IGN);
}

void daemon_event_loop_close_pipes() {
  loop_pipes &p = pipes();
  if (p.signal_fd.registered) uloop_fd_delete(&p.signal_fd);
  p.signal_pipe.close();
  p.signal_fd.fd = -1;
  // Withdrawn, not closed: see event_loop.h.
  reload_wakeup_withdraw();
  if (p.wakeup_fd.registered) uloop_fd_delete(&p.wakeup_fd);
}
