// The zapret2 worker (see zapret_worker.h) and its timer and poll callbacks
// (declared with the periodic jobs).
#include "daemon/zapret_worker.h"

#include <pthread.h>

#include <memory>
#include <new>

#include "components/youtube_check.h"
#include "components/zapret2_manager.h"
#include "components/zapret2_monitor.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/thread_annotations.h"
#include "core/worker_thread.h"
#include "daemon/bus_context.h"
#include "daemon/daemon_settings.h"
#include "core/daemon_state.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_timers.h"
#include "daemon/reload_queue.h"
#include "daemon/time_of_day_schedule.h"
#include "daemon/ubus_reply.h"
#include "daemon/worker_slot.h"
#include "platform/blobmsg.h"
#include "platform/loop.h"
#include "platform/process_wide.h"
#include "platform/ubus_client.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr int kPollMs = 1000;
constexpr int kStuckPolls = 300;
constexpr int kBusyRetryMs = 10000;

struct zapret_result_t {
  int mode = ZAPRET_MODE_TIMER;
  int result = 0;
  int refreshed = 0;
  int removed = 0;
};

// The run's state.
struct zapret_state {
  // Written by the worker of the slot's generation, read by the loop after
  // the done flag.
  kx_mutex result_lock;
  zapret_result_t result GUARDED_BY(result_lock);

  // Loop thread only.
  struct {
    bool waiting = false;
    ubus_request_data req{};
    ubus_context *ctx = nullptr;
  } bus;
  int polls = 0;
  bool skip_streak = false;
};

zapret_state &zapret() { return process_wide<zapret_state>(); }

struct worker_arg {
  uint32_t generation;
  int mode;
};

void *zapret_worker_main(void *p) {
  std::unique_ptr<worker_arg> arg(static_cast<worker_arg *>(p));
  zapret_result_t r;
  r.mode = arg->mode;
  if (!daemon_shutdown_requested.load()) {
    if (arg->mode == ZAPRET_MODE_BUS_REFRESH) {
      r.result = zapret2_refresh_cv_strategies(&r.refreshed, &r.removed);
    } else {
      int ran = 0, ok = 0;
      youtube_check_result check;
      r.result = zapret2_monitor_check_and_recover(&ran, &ok, &check);
      if (!daemon_shutdown_requested.load()) {
        logger_log(LOG_LEVEL_INFO, kModule, "Zapret2 strategies check: %d/%d passed", ok, ran);
        if (ran && youtube_dpi_manage(check) == 1) reload_reason_mask().fetch_or(RELOAD_REASON_FULL);
      }
    }
  }
  {
    kx_lock_guard guard(zapret().result_lock);
    if (worker_slot_of(WORKER_ZAPRET).generation.load() == arg->generation) zapret().result = r;
  }
  zapret_worker_finish(arg->generation);
  return nullptr;
}

// Starts the worker: nullptr, or the refusal code.
const char *start_worker(int mode) {
  worker_slot &slot = worker_slot_of(WORKER_ZAPRET);
  const uint32_t generation = worker_slot_begin(WORKER_ZAPRET);
  zapret().polls = 0;
  {
    kx_lock_guard guard(zapret().result_lock);
    zapret().result = zapret_result_t{};
    zapret().result.mode = mode;
  }
  auto *arg = new (std::nothrow) worker_arg{generation, mode};
  if (!arg) {
    logger_log(LOG_LEVEL_ERR, kModule, "calloc for zapret worker ctx failed");
    worker_slot_begin_failed(WORKER_ZAPRET);
    return "no_memory";
  }
  const size_t stack = mode == ZAPRET_MODE_BUS_REFRESH ? WORKER_STACK_512K : WORKER_STACK_1M;
  if (const int rc = worker_thread_create(&slot.thread, stack, zapret_worker_main, arg)) {
    delete arg;
    logger_log(LOG_LEVEL_ERR, kModule, "pthread_create for zapret failed: %d", rc);
    worker_slot_begin_failed(WORKER_ZAPRET);
    return "thread_create_failed";
  }
  uloop_timeout_set(&daemon_timers().zapret_poll, kPollMs);
  return nullptr;
}

void bus_reply(const zapret_result_t &r, const char *forced_error) {
  auto &bus = zapret().bus;
  if (!bus.waiting) return;
  bus.waiting = false;
  if (bus.ctx != daemon_ubus_context()) return;
  blob_buf b;
  blobmsg_buf_init(&b);
  const char *error = forced_error ? forced_error : zapret_refresh_error_code(r.result);
  blobmsg_add_bool(&b, "success", error == nullptr);
  if (!forced_error) {
    blobmsg_add_u32(&b, "refreshed", uint32_t(r.refreshed > 0 ? r.refreshed : 0));
    blobmsg_add_u32(&b, "removed", uint32_t(r.removed > 0 ? r.removed : 0));
  }
  if (error) blobmsg_add_string(&b, "error", error);
  ubus_complete_deferred_request(bus.ctx, &bus.req, ubus_reply_buf(bus.ctx, &bus.req, b));
}

void rearm_at_midnight() {
  if (daemon_settings().zapret2_auto_strategies.load())
    daemon_timer_set(&daemon_timers().zapret_strategies, ms_until_next_midnight());
}

void complete() {
  worker_slot &slot = worker_slot_of(WORKER_ZAPRET);
  pthread_join(slot.thread, nullptr);
  slot.done.store(0);
  slot.active.store(0);
  zapret().polls = 0;
  zapret_result_t r;
  {
    kx_lock_guard guard(zapret().result_lock);
    r = zapret().result;
  }
  if (r.mode == ZAPRET_MODE_BUS_REFRESH) bus_reply(r, nullptr);
  if (reload_reason_mask().load() != 0) reload_timer_arm(RELOAD_DELAY_START);
  rearm_at_midnight();
}

}  // namespace

const char *zapret_refresh_error_code(int result) {
  switch (result) {
    case 0:
      return nullptr;
    case -3:
      return "api_or_config_error";
    case -2:
      return "zapret2_not_installed";
    case -1:
      return "refresh_failed";
    default:
      return "unknown_error";
  }
}

const char *zapret_refresh_busy() {
  workers_clear_stale_abandoned();
  if (!failover_worker_abort("refresh_zapret2_cv", false)) return "failover_busy";
  // A failover worker it has just abandoned, or one abandoned earlier, may
  // still switch outbounds while the strategies change under it.
  if (lifecycle_work_running() || worker_slot_abandoned(WORKER_FAILOVER) || zapret().bus.waiting) return "busy";
  return nullptr;
}

int zapret_refresh_request(ubus_context *ctx, ubus_request_data *req) {
  if (const char *busy = zapret_refresh_busy()) return ubus_reply_refusal(ctx, req, busy);
  if (const char *code = start_worker(ZAPRET_MODE_BUS_REFRESH)) return ubus_reply_refusal(ctx, req, code);
  ubus_defer_request(ctx, req, &zapret().bus.req);
  zapret().bus.waiting = true;
  zapret().bus.ctx = ctx;
  return KX_UBUS_OK;
}

int ubus_handle_refresh_zapret2_cv(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                   const blob_attr *) {
  return zapret_refresh_request(ctx, req);
}

void zapret_strategies_timer_cb(uloop_timeout *t) {
  if (!daemon_settings().zapret2_auto_strategies.load()) return;
  if (runtime_state_get_marker(RUNTIME_MARKER_HEALTH_SUSPENDED) == 1) {
    if (!zapret().skip_streak) logger_log(LOG_LEVEL_INFO, kModule, "Zapret strategies skipped: health suspended (sing-box down)");
    zapret().skip_streak = true;
    daemon_timer_set(t, ms_until_next_midnight());
    return;
  }
  workers_clear_stale_abandoned();
  zapret().skip_streak = false;
  if (dns_benchmark_is_running() == 1 || lifecycle_work_running() || worker_slot_active(WORKER_FAILOVER) ||
      worker_slot_abandoned(WORKER_FAILOVER)) {
    daemon_timer_set(t, kBusyRetryMs);
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Zapret2 auto-strategies timer fired");
  if (start_worker(ZAPRET_MODE_TIMER)) daemon_timer_set(t, ms_until_next_midnight());
}

void zapret_poll_cb(uloop_timeout *t) {
  worker_slot &slot = worker_slot_of(WORKER_ZAPRET);
  if (!slot.active.load()) return;
  if (slot.done.load() || slot.state.load() == WORKER_STATE_FINISHED) return complete();
  if (++zapret().polls < kStuckPolls) {
    uloop_timeout_set(t, kPollMs);
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Zapret worker stuck for %ds, detaching", kStuckPolls);
  if (worker_try_abandon(WORKER_ZAPRET) == 1) {
    atomic_store_now(slot.abandoned_at);
    worker_thread_detach(slot.thread);
    slot.done.store(0);
    slot.active.store(0);
    zapret().polls = 0;
    bus_reply(zapret_result_t{}, "timeout");
    rearm_at_midnight();
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Zapret worker finished during timeout race");
  complete();
}
