// The notification broker. Reporters (any thread) touch only the incident
// table and the queue; the worker takes events and waits, never calling the
// bus; the loop thread makes every call to `kestrelix-tg` and finishes the
// worker's request under the mutex.
#include "daemon/notification_broker.h"

#include <pthread.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "core/environment.h"
#include "core/logger.h"
#include "core/utf8_text.h"
#include "core/version.h"
#include "daemon/daemon_clock.h"
#include "platform/blobmsg.h"
#include "platform/loop.h"
#include "platform/process_wide.h"
#include "platform/ubus_client.h"
#include "platform/wakeup_pipe.h"

namespace {

constexpr const char *kModule = "notification_events";
constexpr int kKindStatus = 1;
constexpr int kKindEvent = 2;
constexpr size_t kResultMax = 31;
constexpr int64_t kOverflowLogIntervalMs = 60000;

struct incident_entry {
  bool in_use = false;
  std::string topic;
  std::string subject;
  std::string incident_class;
  int32_t last_state = 0;
  std::string last_reason;
  int64_t sequence = 0;
};

struct status_reply {
  bool valid = false, enabled = false, configured = false, ready = false;
};
struct event_reply {
  bool valid = false, accepted = false;
  std::string result;
};

// Everything under `mu`.
struct broker_state {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  std::atomic<bool> stop{false};
  std::deque<notification_event_t> queue;
  std::array<incident_entry, NOTIFICATION_INCIDENTS_MAX> incidents;
  int64_t sequence = 0;
  uint64_t dropped = 0;
  int64_t last_overflow_log_ms = -1;
  // The worker's request.
  int req_kind = 0;
  bool req_pending = false;
  int req_result = -1;
  notification_event_t req_event;
  // The reply fields.
  bool reply_received = false;
  status_reply status;
  event_reply event;
  ubus_context *ctx = nullptr;
  notification_broker_stats stats;
  bool worker_started = false;
  pthread_t worker{};
};

broker_state &state() { return process_wide<broker_state>(); }

// Loop-thread-only state.
struct broker_fd : uloop_fd {};
struct broker_loop {
  uint32_t peer_id = 0;
  bool peer_valid = false;
  bool in_flight = false;
  int in_flight_kind = 0;
  ubus_context *in_flight_ctx = nullptr;
  std::unique_ptr<ubus_request> request;
  uloop_timeout timer;
  wakeup_pipe pipe;
  broker_fd fd;
  std::atomic<bool> request_waiting{false};
};

broker_loop &loop_state() { return process_wide<broker_loop>(); }

int64_t realtime_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char *incident_class_of(const std::string &topic, const std::string &reason) {
  if (topic == "config.apply") return "apply_failed";
  if (topic == "runtime.engine") return "recovery_exhausted";
  if (topic == "runtime.clash_api") return "unavailable";
  if (topic == "bootstrap.rebuild") return "transport_failed";
  if (topic == "dns.runtime" || topic == "interface.health") return "unavailable";
  if (topic == "section.availability")
    return reason == "no_working_proxies" ? "no_working_proxies" : "all_outbounds_unavailable";
  if (topic == "outbound.failover") return "reserve_active";
  return nullptr;  // the topic's own name
}

// Table lookup and change detection; the caller holds the mutex. True when
// the event must be queued.
bool incident_should_queue(broker_state &s, const notification_event_t &ev) {
  const char *cls = incident_class_of(ev.topic, ev.reason);
  std::string incident_class = cls ? cls : ev.topic;
  incident_entry *found = nullptr, *free_entry = nullptr, *oldest_recovered = nullptr, *oldest = nullptr;
  for (incident_entry &e : s.incidents) {
    if (!e.in_use) {
      if (!free_entry) free_entry = &e;
      continue;
    }
    if (e.topic == ev.topic && e.subject == ev.subject && e.incident_class == incident_class) {
      found = &e;
      break;
    }
    if (e.last_state == NOTIFICATION_STATE_RECOVERED && (!oldest_recovered || e.sequence < oldest_recovered->sequence))
      oldest_recovered = &e;
    if (!oldest || e.sequence < oldest->sequence) oldest = &e;
  }
  bool recovery = ev.state != 0;
  if (!found) {
    if (recovery) return false;  // never announce the end of an unknown incident
    found = free_entry ? free_entry : oldest_recovered ? oldest_recovered : oldest;
    if (!found) return false;
    *found = incident_entry{};
    found->in_use = true;
    found->topic = ev.topic;
    found->subject = ev.subject;
    found->incident_class = incident_class;
  }
  bool queued_before = found->sequence != 0;
  bool change;
  if (recovery)
    change = queued_before && found->last_state != NOTIFICATION_STATE_RECOVERED;
  else
    change = !queued_before || found->last_state == NOTIFICATION_STATE_RECOVERED || found->last_reason != ev.reason;
  if (!change) return false;
  found->last_state = recovery ? NOTIFICATION_STATE_RECOVERED : NOTIFICATION_STATE_FAILED;
  found->last_reason = ev.reason;
  found->sequence = ++s.sequence;
  return true;
}

// Makes room in a full queue; the caller holds the mutex.
void queue_make_room(broker_state &s, int32_t severity) {
  auto victim = s.queue.begin();
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (it->severity < severity) {
      victim = it;
      break;
    }
  }
  s.queue.erase(victim);
  s.dropped++;
  s.stats.dropped_overflow++;
  int64_t now = env_monotonic_ms();
  if (s.last_overflow_log_ms < 0 || now - s.last_overflow_log_ms >= kOverflowLogIntervalMs) {
    s.last_overflow_log_ms = now;
    logger_log(LOG_LEVEL_WARN, kModule, "Notification queue overflow; oldest eligible event dropped");
  }
}

// --- worker side -------------------------------------------------------------

void notification_broker_wake() {
  broker_loop &l = loop_state();
  l.request_waiting.store(true);
  wakeup_pipe::notify_fd(l.pipe.write_fd());  // retries on EINTR itself
}

// 0 with the replies copied out, -1 on failure or stop.
int notification_request(int kind, const notification_event_t *ev, status_reply *st, event_reply *er) {
  broker_state &s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.req_kind = kind;
    s.req_pending = true;
    s.req_result = -1;
    s.req_event = ev ? *ev : notification_event_t{};
  }
  notification_broker_wake();
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return !s.req_pending || s.stop.load(); });
  if (s.req_pending) return -1;
  if (s.req_result != 0) return s.req_result;
  if (kind == kKindStatus && st) *st = s.status;
  if (kind == kKindEvent && er) *er = s.event;
  return 0;
}

void notification_wait_tick() {
  broker_state &s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.stop.load()) return;
  s.cv.wait_for(lock, std::chrono::milliseconds(daemon_period_ms(250)));
}

// 0 ready, 1 not wanted (disabled or not configured), -1 stop or deadline.
int notification_wait_ready(status_reply *out, int64_t deadline_ms) {
  broker_state &s = state();
  while (!s.stop.load() && env_monotonic_ms() < deadline_ms) {
    status_reply st;
    if (notification_request(kKindStatus, nullptr, &st, nullptr) == 0) {
      if (out) *out = st;
      if (!st.enabled || !st.configured) return 1;
      if (st.ready) return 0;
    }
    if (env_monotonic_ms() >= deadline_ms) break;
    notification_wait_tick();
  }
  return -1;
}

bool result_is_quiet(const std::string &result) {
  for (const char *r : {"disabled", "not_configured", "unsupported_schema", "blocked", "filtered"})
    if (result == r) return true;
  return false;
}

void *notification_worker_main(void *) {
  broker_state &s = state();
  notification_wait_ready(nullptr, env_monotonic_ms() + daemon_period_ms(1000));
  for (;;) {
    notification_event_t ev;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.cv.wait(lock, [&] { return !s.queue.empty() || s.stop.load(); });
      if (s.stop.load()) break;
      ev = std::move(s.queue.front());
      s.queue.pop_front();
    }
    if (notification_wait_ready(nullptr, env_monotonic_ms() + daemon_period_ms(5000)) != 0) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.stats.dropped_not_ready++;
      continue;
    }
    event_reply er;
    if (notification_request(kKindEvent, &ev, nullptr, &er) != 0) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.stats.dropped_failed++;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (er.accepted)
        s.stats.delivered++;
      else
        s.stats.rejected++;
    }
    if (!er.accepted && !result_is_quiet(er.result))
      logger_log(LOG_LEVEL_DEBUG, kModule, "Notification event rejected: %s",
                 er.result.empty() ? "rejected" : er.result.c_str());
  }
  return nullptr;
}

// --- loop side ---------------------------------------------------------------

void notification_request_finish(int kind, int result) {
  broker_state &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.req_pending || s.req_kind != kind) return;
  s.req_pending = false;
  s.req_result = result;
  s.cv.notify_all();
}

void abort_in_flight() {
  broker_loop &l = loop_state();
  if (!l.in_flight) return;
  l.in_flight = false;
  uloop_timeout_cancel(&l.timer);
  if (l.request && l.in_flight_ctx) ubus_abort_request(l.in_flight_ctx, l.request.get());
  l.in_flight_ctx = nullptr;
}

void notification_complete_cb(int status) {
  broker_loop &l = loop_state();
  if (!l.in_flight) return;
  l.in_flight = false;
  l.in_flight_ctx = nullptr;
  uloop_timeout_cancel(&l.timer);
  if (status == UBUS_STATUS_INVALID_ARGUMENT || status == UBUS_STATUS_METHOD_NOT_FOUND ||
      status == UBUS_STATUS_NOT_FOUND || status == UBUS_STATUS_CONNECTION_FAILED)
    l.peer_valid = false;
  broker_state &s = state();
  bool valid;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    valid = s.reply_received && (l.in_flight_kind == kKindStatus ? s.status.valid : s.event.valid);
  }
  notification_request_finish(l.in_flight_kind, status == 0 && valid ? 0 : -1);
}

void notification_timeout_cb(uloop_timeout *) {
  broker_loop &l = loop_state();
  if (!l.in_flight) return;
  int kind = l.in_flight_kind;
  abort_in_flight();
  notification_request_finish(kind, -1);
}

void parse_status_reply(const blob_attr *msg) {
  static const blobmsg_policy policy[] = {
      {"enabled", BLOBMSG_TYPE_BOOL}, {"configured", BLOBMSG_TYPE_BOOL}, {"ready", BLOBMSG_TYPE_BOOL}};
  const blob_attr *tb[3] = {};
  if (msg) blobmsg_parse(policy, 3, tb, blob_data(msg), blob_len(msg));
  broker_state &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.reply_received = true;
  s.status = status_reply{};
  if (!tb[0] || !tb[1] || !tb[2]) return;
  s.status.valid = true;
  s.status.enabled = blobmsg_get_bool(tb[0]);
  s.status.configured = blobmsg_get_bool(tb[1]);
  s.status.ready = blobmsg_get_bool(tb[2]);
}

void parse_event_reply(const blob_attr *msg) {
  static const blobmsg_policy policy[] = {{"accepted", BLOBMSG_TYPE_BOOL}, {"result", BLOBMSG_TYPE_STRING}};
  const blob_attr *tb[2] = {};
  if (msg) blobmsg_parse(policy, 2, tb, blob_data(msg), blob_len(msg));
  broker_state &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.reply_received = true;
  s.event = event_reply{};
  if (!tb[0]) return;
  s.event.valid = true;
  s.event.accepted = blobmsg_get_bool(tb[0]);
  // The producer's text is only ever logged: keep it short and printable.
  if (tb[1]) s.event.result = utf8_sanitized_copy(blobmsg_get_string(tb[1]), kResultMax);
}

const char *severity_text(int32_t severity) {
  return severity == NOTIFICATION_SEVERITY_WARNING ? "warning" : severity == NOTIFICATION_SEVERITY_ERROR ? "error" : "info";
}

void build_event_message(blob_buf *b, const notification_event_t &ev) {
  blobmsg_buf_init(b);
  blobmsg_add_u32(b, "schema", static_cast<uint32_t>(ev.schema));
  blobmsg_add_string(b, "id", ev.topic.c_str());
  blobmsg_add_string(b, "subject", ev.subject.c_str());
  blobmsg_add_string(b, "subject_label", ev.subject_label.c_str());
  blobmsg_add_string(b, "previous_value", ev.previous_value.c_str());
  blobmsg_add_string(b, "current_value", ev.current_value.c_str());
  blobmsg_add_string(b, "severity", severity_text(ev.severity));
  blobmsg_add_string(b, "state", ev.state == NOTIFICATION_STATE_RECOVERED ? "recovered" : "failed");
  blobmsg_add_string(b, "reason", ev.reason.c_str());
  blobmsg_add_u64(b, "timestamp_ms", static_cast<uint64_t>(ev.timestamp_ms));
  blobmsg_add_string(b, "version", ev.version.c_str());
}

void notification_broker_dispatch() {
  broker_loop &l = loop_state();
  broker_state &s = state();
  if (l.in_flight) return;
  int kind;
  notification_event_t ev;
  ubus_context *ctx;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.req_pending) return;
    kind = s.req_kind;
    ev = s.req_event;
    s.reply_received = false;
    s.status = status_reply{};
    s.event = event_reply{};
    ctx = s.ctx;
  }
  if (!ctx) {
    notification_request_finish(kind, -1);
    return;
  }
  if (!l.peer_valid) {
    uint32_t id = 0;
    if (ubus_lookup_id(ctx, NOTIFICATION_PRODUCER_OBJECT, &id) != 0) {
      notification_request_finish(kind, -1);
      return;
    }
    l.peer_id = id;
    l.peer_valid = true;
  }
  if (kind != kKindStatus && kind != kKindEvent) {
    notification_request_finish(kind, -1);
    return;
  }
  // A finished request may be reused; a pending one is never destroyed here
  // (in_flight is false, so none is pending).
  l.request = std::make_unique<ubus_request>();
  blob_buf b;
  blobmsg_buf_init(&b);
  int rc;
  if (kind == kKindStatus) {
    rc = ubus_invoke_async(ctx, l.peer_id, "status", b.head(), l.request.get());
  } else {
    build_event_message(&b, ev);
    rc = b.failed ? UBUS_STATUS_INVALID_ARGUMENT : ubus_invoke_async(ctx, l.peer_id, "event", b.head(), l.request.get());
  }
  if (rc != 0) {
    l.peer_valid = false;
    notification_request_finish(kind, -1);
    return;
  }
  l.in_flight = true;
  l.in_flight_kind = kind;
  l.in_flight_ctx = ctx;
  l.request->data_cb = [kind](ubus_request *, int, const blob_attr *msg) {
    if (kind == kKindStatus)
      parse_status_reply(msg);
    else
      parse_event_reply(msg);
  };
  l.request->complete_cb = [](ubus_request *, int ret) { notification_complete_cb(ret); };
  ubus_complete_request_async(ctx, l.request.get());
  daemon_timer_set(&l.timer, NOTIFICATION_CALL_TIMEOUT_MS);
}

void notification_pipe_cb(uloop_fd *, unsigned int) {
  broker_loop &l = loop_state();
  l.pipe.drain();
  if (l.request_waiting.exchange(false)) notification_broker_dispatch();
}

bool topic_char_ok(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool notification_id_valid(const char *text) {
  if (!text) return false;
  size_t n = strlen(text);
  if (n < 1 || n > NOTIFICATION_TOPIC_MAX) return false;
  for (size_t i = 0; i < n; i++)
    if (!topic_char_ok(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

void notification_queue_event(const char *topic, const char *subject, const char *subject_label, int severity,
                              int state_value, const char *reason, const char *previous_value,
                              const char *current_value) {
  if (!notification_id_valid(topic)) return;
  if (reason && *reason && !notification_id_valid(reason)) return;
  if (!subject || strlen(subject) > NOTIFICATION_SUBJECT_MAX) return;
  if (previous_value && strlen(previous_value) > NOTIFICATION_VALUE_MAX) return;
  if (current_value && strlen(current_value) > NOTIFICATION_VALUE_MAX) return;

  notification_event_t ev;
  ev.schema = 1;
  ev.topic = topic;
  ev.subject = utf8_sanitized_copy(subject, NOTIFICATION_SUBJECT_MAX);
  ev.subject_label = utf8_sanitized_copy(subject_label, NOTIFICATION_LABEL_MAX);
  ev.previous_value = utf8_sanitized_copy(previous_value, NOTIFICATION_VALUE_MAX);
  ev.current_value = utf8_sanitized_copy(current_value, NOTIFICATION_VALUE_MAX);
  ev.severity = severity;
  ev.state = state_value;
  ev.reason = reason ? reason : "";
  ev.timestamp_ms = realtime_ms();
  ev.version = KX_VERSION;

  broker_state &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.running || s.stop.load()) return;
  if (!incident_should_queue(s, ev)) return;
  if (s.queue.size() >= NOTIFICATION_QUEUE_MAX) queue_make_room(s, ev.severity);
  s.queue.push_back(std::move(ev));
  s.cv.notify_all();
}

void notification_report_incident(const char *topic, const char *subject, const char *subject_label, int severity,
                                   int state_value, const char *reason) {
  notification_queue_event(topic, subject, subject_label, severity, state_value, reason, nullptr, nullptr);
}

int notification_broker_start(ubus_context *ctx) {
  broker_state &s = state();
  broker_loop &l = loop_state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.running) return 0;
    s.stop.store(false);
    s.queue.clear();
    s.dropped = 0;
    s.last_overflow_log_ms = -1;
    s.incidents.fill(incident_entry{});
    s.sequence = 0;
    s.ctx = ctx;
    s.req_kind = 0;
    s.req_pending = false;
    s.req_result = -1;
    s.reply_received = false;
    s.status = status_reply{};
    s.event = event_reply{};
    s.stats = notification_broker_stats{};
  }
  l.peer_valid = false;
  l.peer_id = 0;
  l.in_flight = false;
  l.in_flight_ctx = nullptr;
  l.request_waiting.store(false);

  if (l.pipe.open() != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to create notification broker pipe: %s", strerror(errno));
    return -1;
  }
  l.fd.fd = l.pipe.read_fd();
  l.fd.cb = notification_pipe_cb;
  if (uloop_fd_add(&l.fd, ULOOP_READ) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to register notification broker pipe");
    l.pipe.close();
    l.fd.fd = -1;
    return -1;
  }
  l.timer.cb = notification_timeout_cb;
  int rc;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    rc = pthread_create(&s.worker, nullptr, notification_worker_main, nullptr);
    if (rc == 0) {
      s.worker_started = true;
      s.running = true;
    }
  }
  if (rc != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to start notification worker: %d", rc);
    uloop_fd_delete(&l.fd);
    l.pipe.close();
    l.fd.fd = -1;
    return -1;
  }
  return 0;
}

void notification_broker_stop() {
  broker_state &s = state();
  broker_loop &l = loop_state();
  bool joined;
  pthread_t worker{};
  {
    std::lock_guard<std::mutex> lock(s.mu);
    joined = s.worker_started;
    worker = s.worker;
    s.stop.store(true);
    s.queue.clear();
    s.req_pending = false;
    s.cv.notify_all();
  }
  if (joined) pthread_join(worker, nullptr);
  abort_in_flight();
  uloop_timeout_cancel(&l.timer);
  if (l.pipe.is_open()) {
    uloop_fd_delete(&l.fd);
    l.pipe.close();
    l.fd.fd = -1;
  }
  std::lock_guard<std::mutex> lock(s.mu);
  s.worker_started = false;
  s.running = false;
  s.ctx = nullptr;
  s.req_kind = 0;
  l.peer_valid = false;
}

void notification_broker_connection_lost() {
  broker_state &s = state();
  broker_loop &l = loop_state();
  int kind;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.ctx = nullptr;
    kind = s.req_kind;
  }
  l.peer_valid = false;
  abort_in_flight();
  notification_request_finish(kind, -1);
}

void notification_broker_reconnected(ubus_context *ctx) {
  broker_state &s = state();
  broker_loop &l = loop_state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.running) return;
    s.ctx = ctx;
  }
  l.peer_valid = false;
  notification_broker_wake();
}

void notification_broker_set_context(ubus_context *ctx) { notification_broker_reconnected(ctx); }

notification_broker_stats notification_broker_get_stats() {
  broker_state &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.stats;
}

std::vector<notification_event_t> notification_queue_snapshot() {
  broker_state &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return {s.queue.begin(), s.queue.end()};
}
