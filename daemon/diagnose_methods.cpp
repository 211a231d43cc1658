// The diagnose bus method: one check at a time on a worker whose standard
// output is captured into a temporary file; the loop's poll answers the
// deferred request with what the check printed (its JSON members, or the
// text as "output"), times it out after a minute and detaches a worker that
// is still stuck after two.
#include "daemon/diagnose_methods.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cli/debug_cli.h"
#include "components/dpi_checker.h"
#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/worker_thread.h"
#include "daemon/bus_context.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_timers.h"
#include "daemon/ubus_reply.h"
#include "platform/blobmsg.h"
#include "platform/process_wide.h"
#include "platform/ubus_client.h"

namespace {

struct diag_slot {
  std::atomic<uint8_t> active{0};
  std::atomic<diag_context *> context{nullptr};
};

diag_slot &slot() { return process_wide<diag_slot>(); }

constexpr const char *kModule = "daemon";
constexpr int kDiagPollMs = 500;
constexpr int64_t kDiagTimeoutMs = 60000;
constexpr int64_t kDiagDetachMs = 120000;
constexpr size_t kReadChunk = 4096;

// The checks by name and the debug command each runs (the DPI checker is
// run directly); "all" and any other name run the global check.
struct diag_check {
  const char *name;
  const char *command;
};
constexpr const char *kDpiCheck = "dpi";
constexpr diag_check kChecks[] = {
    {"sing_box", "check_sing_box"}, {"dns", "check_dns_available"},
    {"fakeip", "check_fakeip"},     {"outbounds", "check_outbounds"},
    {"nft", "check_nft_rules"},     {"desync", "check_desync_mark"},
    {"routing", "check_routing"},   {"logs", "check_logs"},
    {kDpiCheck, kDpiCheck},         {"config", "show_sing_box_config"},
    {"geoip", "check_geoip"},       {"runtime_config", "check_runtime_config"},
};
constexpr const char *kGlobalCheck = "global_check";


struct diag_request final : diag_context {
  ubus_request_data req{};
  std::atomic<bool> timed_out{false};
  int64_t start_ms = 0;
  const char *command = kGlobalCheck;
  std::string output;  // written by the worker before it finishes
};

std::string read_whole(FILE *f) {
  std::string text;
  rewind(f);
  char buf[kReadChunk];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

void run_check(const char *command) {
  if (strcmp(command, kDpiCheck) == 0) {
    dpi_checker_run(nullptr, nullptr);
    return;
  }
  char word[64];
  snprintf(word, sizeof word, "%s", command);
  char *argv[] = {word, nullptr};
  debug_cli_dispatch(1, argv);
}

// Runs the check with descriptor 1 pointed at a temporary file and returns
// what it printed.
std::string run_captured(diag_request *r) {
  fflush(stdout);
  FILE *capture = tmpfile();
  const int saved = capture ? dup(STDOUT_FILENO) : -1;
  if (!capture || saved < 0 || dup2(fileno(capture), STDOUT_FILENO) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "tmpfile() failed, diagnostic output will be empty");
    if (saved >= 0) close(saved);
    if (capture) fclose(capture);
    return "";
  }
  if (!r->timed_out.load() && !r->worker.stop.load()) run_check(r->command);
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text = read_whole(capture);
  fclose(capture);
  return text;
}

void *diag_worker_main(void *arg) {
  auto *r = static_cast<diag_request *>(arg);
  r->output = run_captured(r);
  kx_uci_free_context();
  int32_t expected = WORKER_STATE_RUNNING;
  if (!r->worker.state.compare_exchange_strong(expected, WORKER_STATE_FINISHED)) {
    // Detached by the poll or the shutdown: nobody collects it any more.
    delete r;
    int32_t current = diag_worker_abandoned().load();
    while (current > 0 && !diag_worker_abandoned().compare_exchange_weak(current, current - 1)) {
    }
  }
  return nullptr;
}

// A JSON object's members become the reply; other text is {"output": text};
// nothing printed gives an empty reply.
int diag_send_reply(ubus_context *ctx, ubus_request_data *req, const std::string &output) {
  if (output.empty()) return ubus_reply_json(ctx, req, json_ptr(json_object_new_object()));
  if (json_ptr doc = json_parse_object_strict(output)) return ubus_reply_json(ctx, req, std::move(doc));
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "output", output.c_str());
  return ubus_reply_buf(ctx, req, b);
}

void diag_slot_clear() {
  diag_slot_context().store(nullptr);
  diag_slot_active().store(0);
}

void diag_collect(diag_request *r) {
  pthread_join(r->worker.thread, nullptr);
  ubus_context *ctx = daemon_ubus_context();
  if (!r->timed_out.load() && ctx) ubus_complete_deferred_request(ctx, &r->req, diag_send_reply(ctx, &r->req, r->output));
  delete r;
  diag_slot_clear();
}

}  // namespace

std::atomic<uint8_t> &diag_slot_active() { return slot().active; }
std::atomic<diag_context *> &diag_slot_context() { return slot().context; }

// The bus names a check, never a command: the word is only looked up in the
// table, so the test runner and its primitives stay out of reach.
const char *diagnose_command_for(const char *check) {
  if (!check) return kGlobalCheck;
  for (const auto &c : kChecks)
    if (strcmp(c.name, check) == 0) return c.command;
  return kGlobalCheck;
}

void diagnose_poll_cb(uloop_timeout *) {
  auto *r = static_cast<diag_request *>(diag_slot_context().load());
  if (!r) return;
  if (r->worker.state.load() == WORKER_STATE_FINISHED) {
    diag_collect(r);
    return;
  }
  const int64_t elapsed = env_monotonic_ms() - r->start_ms;
  if (elapsed > kDiagTimeoutMs && !r->timed_out.load()) {
    r->timed_out.store(true);
    if (ubus_context *ctx = daemon_ubus_context()) ubus_complete_deferred_request(ctx, &r->req, KX_UBUS_TIMEOUT);
    logger_log(LOG_LEVEL_WARN, kModule, "Diag worker timeout after %ds", static_cast<int>(kDiagTimeoutMs / 1000));
  }
  if (elapsed <= kDiagDetachMs || !r->timed_out.load()) {
    daemon_timer_set(&daemon_timers().diagnose_poll, kDiagPollMs);
    return;
  }
  if (diag_worker_try_abandon(&r->worker)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Diag worker stuck, detaching for self-cleanup");
    worker_thread_detach(r->worker.thread);  // the worker frees its own request now
    diag_slot_clear();
    return;
  }
  diag_collect(r);
}

int ubus_handle_diagnose(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                         const blob_attr *msg) {
  if (diag_slot_active().load() || diag_worker_abandoned().load() > 0 || worker_slot_active(WORKER_RELOAD))
    return KX_UBUS_NOT_SUPPORTED;
  static const blobmsg_policy policy[] = {{"check", BLOBMSG_TYPE_STRING}};
  const blob_attr *tb[1] = {};
  if (msg) blobmsg_parse(policy, 1, tb, blob_data(msg), blob_len(msg));
  auto *r = new (std::nothrow) diag_request;
  if (!r) return KX_UBUS_UNKNOWN_ERROR;
  r->command = diagnose_command_for(tb[0] ? blobmsg_get_string(tb[0]) : nullptr);
  r->start_ms = env_monotonic_ms();
  ubus_defer_request(ctx, req, &r->req);
  diag_slot_active().store(1);
  diag_slot_context().store(r);
  const int rc = worker_thread_create(&r->worker.thread, WORKER_STACK_2M, diag_worker_main, r);
  if (rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "pthread_create for diag failed: %d", rc);
    ubus_complete_deferred_request(ctx, &r->req, KX_UBUS_UNKNOWN_ERROR);
    delete r;
    diag_slot_clear();
    return KX_UBUS_OK;
  }
  daemon_timer_set(&daemon_timers().diagnose_poll, kDiagPollMs);
  return KX_UBUS_OK;
}
