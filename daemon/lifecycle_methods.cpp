// The lifecycle methods of the bus object (see lifecycle_methods.h).
#include "daemon/lifecycle_methods.h"

#include <cstring>
#include <string>

#include "apply/singbox_process.h"
#include "components/component_versions.h"
#include "components/premium_refresh.h"
#include "core/bash_executor.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/unavailable.h"
#include "core/validators.h"
#include "daemon/daemon_settings.h"
#include "daemon/event_loop.h"
#include "daemon/reload_queue.h"
#include "daemon/ubus_reply.h"
#include "daemon/worker_slot.h"
#include "daemon/dns_benchmark_methods.h"
#include "health/badiface_state.h"
#include "health/clash_api.h"
#include "platform/blobmsg.h"
#include "platform/ubus_client.h"

namespace {

constexpr const char *kModule = "daemon";

const char *string_arg(const blob_attr *msg, const char *name) {
  const blobmsg_policy policy[1] = {{name, BLOBMSG_TYPE_STRING}};
  const blob_attr *tb[1] = {nullptr};
  if (!msg) return nullptr;
  blobmsg_parse(policy, 1, tb, blob_data(msg), blob_len(msg));
  return tb[0] ? blobmsg_get_string(tb[0]) : nullptr;
}

bool slot_active(int kind) { return worker_slot_of(kind).active.load() != 0; }
bool slot_abandoned(int kind) { return worker_slot_of(kind).abandoned.load() > 0; }

// The busy test of start_singbox: other lifecycle work refuses the start.
const char *start_singbox_busy() {
  workers_clear_stale_abandoned();
  if (dns_benchmark_is_running() == 1) return "DNS benchmark is running";
  if (!failover_worker_abort("start_singbox", true)) return "failover busy, try again later";
  if (slot_active(WORKER_RELOAD) || slot_active(WORKER_HEALTH) || slot_active(WORKER_STOP_SINGBOX) ||
      slot_active(WORKER_ZAPRET) || slot_active(WORKER_AUTO_INSTALL) || premium_refresh_worker_active() == 1)
    return "busy, try again later";
  if (slot_abandoned(WORKER_STOP_SINGBOX) || slot_abandoned(WORKER_AUTO_INSTALL) || slot_abandoned(WORKER_ZAPRET))
    return "busy, try again later";
  return nullptr;
}

}  // namespace

uint32_t reload_scope_reason(const char *scope) {
  static const struct {
    const char *scope;
    uint32_t bits;
  } table[] = {
      {"versions", 0},
      {"settings", 0},
      {"singbox", RELOAD_REASON_SINGBOX},
      {"engine", RELOAD_REASON_ENGINE},
      {"lists", RELOAD_REASON_LISTS},
      {"subscriptions", RELOAD_REASON_SUBSCRIPTIONS},
      {"force_lists", RELOAD_REASON_FORCE_LISTS},
      {"auto_install", RELOAD_REASON_AUTO_INSTALL},
      {"sections_missing", RELOAD_REASON_SECTIONS_MISSING},
      {"sections", RELOAD_REASON_SECTIONS_AUTOLOAD},
      {"sections_autoload", RELOAD_REASON_SECTIONS_AUTOLOAD},
  };
  for (const auto &e : table)
    if (scope && strcmp(scope, e.scope) == 0) return e.bits;
  return RELOAD_REASON_FULL;
}

int ubus_handle_reload(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                       const blob_attr *msg) {
  const char *arg = string_arg(msg, "scope");
  // The scope is logged, so only a plain bounded word is echoed back.
  std::string scope = arg ? arg : "full";
  bool printable = scope.size() <= 32;
  for (char c : scope) printable = printable && c > 0x20 && c < 0x7f;
  logger_log(LOG_LEVEL_INFO, kModule, "ubus reload: scope=%s", printable ? scope.c_str() : "(invalid)");
  if (scope == "versions") {
    component_versions_refresh();
  } else if (scope == "settings") {
    if (clash_api_auto_init() != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to reinitialize Clash API on settings reload");
    daemon_reload_settings();
    daemon_rearm_timers(false);
  } else {
    uint32_t bits = reload_scope_reason(scope.c_str());
    if (bits == RELOAD_REASON_LISTS || bits == RELOAD_REASON_FORCE_LISTS) lists_update_state_reset();
    reload_request_on_loop(bits, RELOAD_DELAY_REQUEST);
  }
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "status", "ok");
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_dns_list_update(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                const blob_attr *) {
  reload_request_on_loop(RELOAD_REASON_DNS_CATALOG, RELOAD_DELAY_REQUEST);
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "status", "ok");
  blobmsg_add_bool(&b, "accepted", true);
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_start_singbox(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                              const blob_attr *) {
  if (const char *busy = start_singbox_busy()) return ubus_reply_refusal(ctx, req, busy);
  if (singbox_is_running() == 1) {
    if (runtime_state_clear_recovery_markers(false) < 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to reset runtime recovery state for manual wake-up");
    return ubus_reply_refusal(ctx, req, "sing-box is already running");
  }
  if (runtime_state_clear_recovery_markers(true) < 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to reset runtime recovery state for manual start");
  badiface_state_reset_incidents();
  reload_request_on_loop(RELOAD_REASON_FORCED_FULL, RELOAD_DELAY_REQUEST);
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "success", true);
  int rc = ubus_reply_buf(ctx, req, b);
  logger_log(LOG_LEVEL_WARN, kModule, "sing-box start requested via ubus, reload queued");
  return rc;
}

// The stop/restore worker needs the rollback and the restore of the apply
// pipeline, which this build does not have: both requests refuse after the
// checks that need nothing of it, and nothing is changed.
int ubus_handle_stop_singbox(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                             const blob_attr *) {
  if (dns_benchmark_is_running() == 1) return ubus_reply_refusal(ctx, req, "DNS benchmark is running");
  if (singbox_is_running() != 1) return ubus_reply_refusal(ctx, req, "sing-box is not running");
  feature_unavailable(kModule, "stopping sing-box with rollback");
  return ubus_reply_refusal(ctx, req, "sing-box stop is unavailable in this build");
}

int ubus_handle_restore_to_default(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                   const blob_attr *) {
  feature_unavailable(kModule, "restore to defaults");
  return ubus_reply_refusal(ctx, req, "restore to defaults is unavailable in this build");
}

int ubus_handle_flush_conntrack(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                const blob_attr *) {
  bool running = singbox_is_running() == 1;
  int close_ret = 0;
  if (running) {
    // Closing the engine's connections needs the Clash API request client,
    // which this build does not have: the close counts as failed.
    close_ret = -1;
    if (clash_api_auto_init() == 0) feature_unavailable("clash_api", "closing active connections");
  }
  int conntrack_ret = bash_executor_run_timeout("conntrack -F 2>/dev/null", 5);
  bool close_ok = close_ret == 0;
  bool flushed = conntrack_ret == 0;
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "success", close_ok && flushed);
  blobmsg_add_bool(&b, "connections_closed", close_ok && running);
  blobmsg_add_bool(&b, "conntrack_flushed", flushed);
  if (!close_ok)
    blobmsg_add_string(&b, "error", "failed_to_close_connections");
  else if (!flushed)
    blobmsg_add_string(&b, "error", "failed_to_flush_conntrack");
  int rc = ubus_reply_buf(ctx, req, b);
  logger_log(LOG_LEVEL_INFO, kModule, "Connection reset via ubus (sing-box running=%d, close_ret=%d, conntrack_ret=%d)",
             running ? 1 : 0, close_ret, conntrack_ret);
  return rc;
}

int ubus_handle_refresh_zapret2_cv(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                   const blob_attr *) {
  feature_unavailable(kModule, "zapret2 strategy refresh");
  return ubus_reply_refusal(ctx, req, "zapret2 strategy refresh is unavailable in this build");
}

int ubus_handle_premium_refresh_rescan(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                       const blob_attr *msg) {
  const char *iface = string_arg(msg, "interface");
  // The name reaches the Premium state files: only a valid interface name is
  // used; anything else only triggers the rescan.
  if (iface && *iface && strlen(iface) <= 15 && is_valid_interface_name(iface))
    feature_unavailable(kModule, "Premium interface expiry refresh");
  if (premium_refresh_worker_active() == 1) premium_refresh_request_stop();
  premium_refresh_rescan_requested.store(1);
  reload_wakeup_notify();
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "success", true);
  return ubus_reply_buf(ctx, req, b);
}

// Nothing starts the stop/restore worker in this build, so its poll has
// nothing to collect.
void stop_singbox_poll_cb(uloop_timeout *) {}
