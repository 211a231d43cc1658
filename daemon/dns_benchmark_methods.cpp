// The DNS benchmark's controller and bus methods (see dns_benchmark_methods.h).
#include "daemon/dns_benchmark_methods.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "apply/config_apply_lock.h"
#include "components/premium_refresh.h"
#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "core/worker_thread.h"
#include "daemon/startup_record.h"
#include "daemon/reload_queue.h"
#include "daemon/ubus_reply.h"
#include "daemon/worker_slot.h"
#include "dns/dns_benchmark.h"
#include "dns/dns_benchmark_runtime.h"
#include "dns/dns_temp_singbox.h"
#include "platform/loop.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "dns_benchmark_ubus";
constexpr const char *kWorkDir = "/tmp/kestrelix/dns-benchmark";

enum { STATE_IDLE, STATE_TESTING, STATE_COMPLETED, STATE_FAILED };
enum { OP_NONE, OP_BENCHMARK, OP_PAIR };
constexpr const char *kStateNames[] = {"idle", "testing", "completed", "failed"};
constexpr const char *kOpNames[] = {"", "benchmark", "pair_test"};

struct request {
  int operation = OP_NONE;
  dns_benchmark_pick main, bootstrap;
  dns_benchmark_report report;
  dns_benchmark_pair_result pair;
  dns_benchmark_error error;
  int result = -1;
};

// The benchmark's job under its lock, the worker's progress, and the pipe
// its end is signalled through. Never destroyed: a worker still running at
// exit is not waited for by a destructor.
struct controller {
  kx_mutex mutex;
  std::atomic<bool> cancel{false}, shutting_down{false};
  std::atomic<uint64_t> completed{0}, total{0};
  std::atomic<pid_t> pid{-1};
  bool running GUARDED_BY(mutex) = false;
  int state GUARDED_BY(mutex) = STATE_IDLE;
  int operation GUARDED_BY(mutex) = OP_NONE;
  std::optional<dns_benchmark_report> report GUARDED_BY(mutex);
  std::optional<dns_benchmark_pair_result> pair GUARDED_BY(mutex);
  dns_benchmark_error last_error GUARDED_BY(mutex);
  std::unique_ptr<request> active GUARDED_BY(mutex);
  joinable_thread worker GUARDED_BY(mutex);
  uloop_fd pipe_read;
  int pipe_write = -1;
};

controller &bm() { return process_wide<controller>(); }

void worker_main(request *job) {
  dns_benchmark_progress progress{&bm().cancel, &bm().completed, &bm().total, &bm().pid, &bm().shutting_down};
  job->result = dns_benchmark_with_runtime(daemon_low_memory_mode().load() != 0, &bm().shutting_down, &job->error, [&] {
    if (job->operation == OP_BENCHMARK) return dns_benchmark_run(&progress, &job->report, &job->error);
    return dns_benchmark_pair_run(&progress, job->main, job->bootstrap, &job->pair, &job->error);
  });
  kx_uci_free_context();
  const char byte = 1;
  if (bm().pipe_write >= 0 && write(bm().pipe_write, &byte, 1) < 0) {
    // The loop still finds the job ended at its next completion or shutdown.
  }
}

void complete_cb(uloop_fd *u, unsigned int) {
  char buf[64];
  while (read(u->fd, buf, sizeof buf) > 0) {
  }
  kx_unique_lock lock(bm().mutex);
  if (!bm().running || !bm().active) return;
  joinable_thread worker = std::move(bm().worker);
  lock.unlock();
  if (worker.joinable()) worker.join();
  lock.lock();
  std::unique_ptr<request> job = std::move(bm().active);
  bm().running = false;
  bm().pid.store(-1);
  if (job->result == 1) {
    bm().state = STATE_IDLE;
    bm().operation = OP_NONE;
  } else if (job->result != 0) {
    bm().state = STATE_FAILED;
    bm().last_error = job->error;
  } else {
    bm().state = STATE_COMPLETED;
    if (job->operation == OP_BENCHMARK)
      bm().report = std::move(job->report);
    else
      bm().pair = job->pair;
  }
}

bool lifecycle_busy() {
  if (daemon_shutdown_requested.load() || reload_reason_mask().load() != 0) return true;
  for (int kind : {WORKER_RELOAD, WORKER_HEALTH, WORKER_FAILOVER, WORKER_AUTO_INSTALL, WORKER_ZAPRET,
                   WORKER_STOP_SINGBOX})
    if (worker_slot_of(kind).active.load()) return true;
  return premium_refresh_worker_active() == 1;
}

// 0 started, -1 not started, -2 lifecycle busy, -3 already running.
int start_job(std::unique_ptr<request> job) {
  {
    kx_lock_guard lock(bm().mutex);
    if (bm().shutting_down.load()) return -1;
    if (bm().pipe_write < 0) {
      int fds[2];
      if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
      bm().pipe_read.fd = fds[0];
      bm().pipe_read.cb = complete_cb;
      if (uloop_fd_add(&bm().pipe_read, ULOOP_READ) != 0) {
        close(fds[0]);
        close(fds[1]);
        bm().pipe_read.fd = -1;
        return -1;
      }
      bm().pipe_write = fds[1];
    }
  }
  if (lifecycle_busy()) return -2;
  kx_lock_guard lock(bm().mutex);
  if (bm().shutting_down.load() || bm().running) return -3;
  if (job->operation == OP_BENCHMARK) bm().report.reset();
  bm().pair.reset();
  bm().last_error = {};
  bm().cancel.store(false);
  bm().completed.store(0);
  bm().total.store(0);
  bm().pid.store(-1);
  bm().state = STATE_TESTING;
  bm().operation = job->operation;
  bm().running = true;
  request *raw = job.get();
  bm().active = std::move(job);
  if (const int rc = bm().worker.start([raw] { worker_main(raw); }); rc != 0) {
    bm().state = STATE_IDLE;
    bm().operation = OP_NONE;
    bm().active.reset();
    bm().running = false;
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create DNS benchmark worker: %s", strerror(rc));
    return -1;
  }
  return 0;
}

json_ptr error_reply(const char *code, const char *message) {
  json_ptr o(json_object_new_object());
  json_object_object_add(o.get(), "ok", json_object_new_boolean(0));
  json_object_object_add(o.get(), "code", json_object_new_string(code));
  json_object_object_add(o.get(), "error_message", json_object_new_string(message));
  return o;
}

int reply_start(ubus_context *ctx, ubus_request_data *req, int rc, const char *worker_message) {
  if (rc == 0) return ubus_reply_json(ctx, req, json_ok_object(true));
  if (rc == -3) return ubus_reply_json(ctx, req, error_reply("already_running", "A DNS test is already running"));
  if (rc == -2)
    return ubus_reply_json(ctx, req, error_reply("runtime_busy",
                                                 "Another Kestrelix lifecycle operation is running. Try again after "
                                                 "it finishes."));
  return ubus_reply_json(ctx, req, error_reply("worker_start_failed", worker_message));
}

bool parse_pair(const blob_attr *msg, dns_benchmark_pick &main, dns_benchmark_pick &bootstrap) {
  static const blobmsg_policy policy[] = {{"main_type", BLOBMSG_TYPE_STRING},
                                          {"main_server", BLOBMSG_TYPE_STRING},
                                          {"bootstrap_type", BLOBMSG_TYPE_STRING},
                                          {"bootstrap_server", BLOBMSG_TYPE_STRING}};
  const blob_attr *tb[4] = {};
  if (!msg) return false;
  blobmsg_parse(policy, 4, tb, blob_data(msg), blob_len(msg));
  std::string v[4];
  for (int i = 0; i < 4; ++i) {
    if (!tb[i]) return false;
    v[i] = blobmsg_get_string(tb[i]);
    if (v[i].empty()) return false;
    v[i].resize(std::min(v[i].size(), size_t(i % 2 == 0 ? 15 : 255)));
  }
  main = {v[0], v[1]};
  bootstrap = {v[2], v[3]};
  return true;
}

json_object *pick_json(const std::optional<dns_benchmark_pick> &p) {
  if (!p) return nullptr;
  json_object *o = json_object_new_object();
  json_object_object_add(o, "type", json_object_new_string(p->type.c_str()));
  json_object_object_add(o, "server", json_object_new_string(p->server.c_str()));
  return o;
}

json_object *results_json(const std::vector<dns_benchmark_result> &results) {
  json_object *a = json_object_new_array();
  for (const dns_benchmark_result &r : results) json_object_array_add(a, dns_benchmark_result_json(r).release());
  return a;
}

}  // namespace

int dns_benchmark_job_running() {
  kx_lock_guard lock(bm().mutex);
  return bm().running ? 1 : 0;
}

void dns_benchmark_stop() {
  kx_unique_lock lock(bm().mutex);
  bm().shutting_down.store(true);
  joinable_thread worker;
  pid_t pid = -1;
  if (bm().running) {
    bm().cancel.store(true);
    pid = bm().pid.load();
    worker = std::move(bm().worker);
  }
  lock.unlock();
  if (pid > 0) dns_temp_singbox_kill(pid, env_path(kWorkDir).c_str());
  if (worker.joinable()) worker.join();
  lock.lock();
  bm().running = false;
  bm().active.reset();
  bm().report.reset();
  bm().pair.reset();
  bm().state = STATE_IDLE;
  bm().operation = OP_NONE;
  if (bm().pipe_read.fd >= 0) {
    uloop_fd_delete(&bm().pipe_read);
    close(bm().pipe_read.fd);
    bm().pipe_read.fd = -1;
  }
  if (bm().pipe_write >= 0) close(bm().pipe_write);
  bm().pipe_write = -1;
}

int ubus_handle_dns_benchmark_start(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                    const blob_attr *) {
  auto job = std::make_unique<request>();
  job->operation = OP_BENCHMARK;
  return reply_start(ctx, req, start_job(std::move(job)), "DNS benchmark worker could not be started");
}

int ubus_handle_dns_benchmark_pair_test(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                        const blob_attr *msg) {
  auto job = std::make_unique<request>();
  if (!parse_pair(msg, job->main, job->bootstrap))
    return ubus_reply_json(ctx, req, error_reply("invalid_pair", "All selected DNS pair fields are required"));
  job->operation = OP_PAIR;
  return reply_start(ctx, req, start_job(std::move(job)), "DNS pair test worker could not be started");
}

int ubus_handle_dns_benchmark_status(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                     const blob_attr *) {
  json_ptr o(json_object_new_object());
  kx_lock_guard lock(bm().mutex);
  json_object_object_add(o.get(), "ok", json_object_new_boolean(1));
  json_object_object_add(o.get(), "state", json_object_new_string(kStateNames[bm().state]));
  if (bm().operation != OP_NONE)
    json_object_object_add(o.get(), "operation", json_object_new_string(kOpNames[bm().operation]));
  if (bm().state == STATE_TESTING) {
    json_object_object_add(o.get(), "completed_candidates", json_object_new_int64(int64_t(bm().completed.load())));
    json_object_object_add(o.get(), "total_candidates", json_object_new_int64(int64_t(bm().total.load())));
    json_object_object_add(o.get(), "pid", json_object_new_int(bm().pid.load()));
    json_object_object_add(o.get(), "process_type", json_object_new_string("dns_benchmark"));
  } else if (bm().state == STATE_COMPLETED && bm().operation == OP_BENCHMARK && bm().report) {
    const dns_benchmark_report &r = *bm().report;
    json_object *rep = json_object_new_object();
    json_object_object_add(rep, "report_id", json_object_new_string(r.report_id.c_str()));
    json_object_object_add(rep, "main_results", results_json(r.main_results));
    json_object_object_add(rep, "bootstrap_results", results_json(r.bootstrap_results));
    json_object_object_add(rep, "recommended_main", pick_json(r.recommended_main));
    json_object_object_add(rep, "recommended_bootstrap", pick_json(r.recommended_bootstrap));
    json_object_object_add(rep, "duration_ms", json_object_new_int64(r.duration_ms));
    json_object_object_add(o.get(), "benchmark_report", rep);
    json_object_object_add(o.get(), "report_id", json_object_new_string(r.report_id.c_str()));
  } else if (bm().state == STATE_COMPLETED && bm().operation == OP_PAIR && bm().pair) {
    const dns_benchmark_pair_result &p = *bm().pair;
    json_object *pr = json_object_new_object();
    json_object_object_add(pr, "success", json_object_new_boolean(p.success));
    json_object_object_add(pr, "main_type", json_object_new_string(p.main.type.c_str()));
    json_object_object_add(pr, "main_server", json_object_new_string(p.main.server.c_str()));
    json_object_object_add(pr, "bootstrap_type", json_object_new_string(p.bootstrap.type.c_str()));
    json_object_object_add(pr, "bootstrap_server", json_object_new_string(p.bootstrap.server.c_str()));
    if (!p.error_message.empty())
      json_object_object_add(pr, "error_message", json_object_new_string(p.error_message.c_str()));
    json_object_object_add(o.get(), "pair_result", pr);
  } else if (bm().state == STATE_FAILED) {
    const std::string &code = bm().last_error.code, &message = bm().last_error.message;
    json_object_object_add(o.get(), "code", json_object_new_string(code.empty() ? "internal_error" : code.c_str()));
    json_object_object_add(o.get(), "error_message",
                           json_object_new_string(message.empty() ? "DNS test failed" : message.c_str()));
  }
  return ubus_reply_json(ctx, req, std::move(o));
}

int ubus_handle_dns_benchmark_cancel(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                     const blob_attr *) {
  pid_t pid = -1;
  {
    kx_lock_guard lock(bm().mutex);
    if (bm().running) {
      bm().cancel.store(true);
      pid = bm().pid.load();
    }
  }
  if (pid > 0 && !dns_temp_singbox_kill(pid, env_path(kWorkDir).c_str()))
    logger_log(LOG_LEVEL_WARN, kModule, "DNS benchmark cancel could not signal pid=%d after identity check", pid);
  return ubus_reply_json(ctx, req, json_ok_object(true));
}

int ubus_handle_dns_benchmark_ack(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                  const blob_attr *msg) {
  static const blobmsg_policy policy[] = {{"report_id", BLOBMSG_TYPE_STRING}};
  const blob_attr *tb[1] = {};
  if (msg) blobmsg_parse(policy, 1, tb, blob_data(msg), blob_len(msg));
  const std::string id = tb[0] ? blobmsg_get_string(tb[0]) : "";
  bool acknowledged = false;
  {
    kx_lock_guard lock(bm().mutex);
    if (bm().report && !id.empty() && id == bm().report->report_id) {
      bm().report.reset();
      if (!bm().running && bm().state == STATE_COMPLETED && bm().operation == OP_BENCHMARK) {
        bm().state = STATE_IDLE;
        bm().operation = OP_NONE;
      }
      acknowledged = true;
    }
  }
  json_ptr o = json_ok_object(true);
  json_object_object_add(o.get(), "acknowledged", json_object_new_boolean(acknowledged));
  return ubus_reply_json(ctx, req, std::move(o));
}

int ubus_handle_dns_benchmark_apply(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                    const blob_attr *msg) {
  dns_benchmark_pick main, bootstrap;
  if (!parse_pair(msg, main, bootstrap))
    return ubus_reply_json(ctx, req, error_reply("invalid_pair", "All selected DNS pair fields are required"));
  // The bootstrap option holds an IPv4 address with an optional port only.
  if (!dns_type_is_valid(main.type.c_str()) || !dns_type_is_valid(bootstrap.type.c_str()) ||
      !dns_parse_ipv4_server(bootstrap.server.c_str(), nullptr, 0, nullptr))
    return ubus_reply_json(ctx, req, error_reply("invalid_pair", "The selected DNS pair is invalid"));
  {
    kx_lock_guard lock(bm().mutex);
    const bool verified = !bm().running && bm().pair && bm().pair->success && bm().pair->main.type == main.type &&
                          bm().pair->main.server == main.server && bm().pair->bootstrap.type == bootstrap.type &&
                          bm().pair->bootstrap.server == bootstrap.server;
    if (!verified)
      return ubus_reply_json(ctx, req, error_reply("pair_not_verified",
                                                   "The selected DNS pair has not passed its latest test"));
  }
  if (!config_apply_trylock())
    return ubus_reply_json(ctx, req, error_reply("reload_in_progress",
                                                 "Kestrelix configuration is being rebuilt. Apply the tested DNS pair "
                                                 "after it finishes."));
  if (worker_slot_of(WORKER_RELOAD).active.load()) {
    config_apply_unlock();
    return ubus_reply_json(ctx, req, error_reply("reload_in_progress",
                                                 "Kestrelix configuration is being rebuilt. Apply the tested DNS pair "
                                                 "after it finishes."));
  }
  auto fail = [&] {
    kx_uci_discard("kestrelix");
    config_apply_unlock();
    return ubus_reply_json(ctx, req, error_reply("uci_apply_failed", "Failed to save the selected DNS pair"));
  };
  if (kx_uci_discard("kestrelix") != 0) {
    config_apply_unlock();
    return ubus_reply_json(ctx, req, error_reply("uci_apply_failed", "Failed to save the selected DNS pair"));
  }
  const char *options[] = {"dns_type", "dns_server", "bootstrap_dns_type", "bootstrap_dns_server"};
  const std::string wanted[] = {main.type, main.server, bootstrap.type, bootstrap.server};
  bool same = true;
  for (int i = 0; i < 4; ++i) {
    std::string current;
    same = same && kx_uci_get("kestrelix", "engine", options[i], current) == 0 && current == wanted[i];
  }
  if (!same) {
    for (int i = 0; i < 4; ++i)
      if (kx_uci_set("kestrelix", "engine", options[i], wanted[i].c_str()) != 0) return fail();
    if (kx_uci_commit("kestrelix") != 0) return fail();
  }
  {
    kx_lock_guard lock(bm().mutex);
    bm().pair.reset();
    if (bm().state == STATE_COMPLETED && bm().operation == OP_PAIR) {
      bm().state = STATE_IDLE;
      bm().operation = OP_NONE;
    }
  }
  if (!same) {
    daemon_request_reload(RELOAD_REASON_FULL);
    logger_log(LOG_LEVEL_INFO, kModule, "Applied tested DNS pair and requested config reload");
  }
  config_apply_unlock();
  json_ptr o = json_ok_object(true);
  json_object_object_add(o.get(), "status", json_object_new_string(same ? "unchanged" : "applied"));
  return ubus_reply_json(ctx, req, std::move(o));
}
