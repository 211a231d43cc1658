// The notification broker: runtime incidents and their recoveries, reported
// from any thread, validated, de-duplicated against a table of known
// incidents, queued (at most 64) and delivered one by one by a worker to the
// optional producer object `kestrelix-tg`. Every bus call is made on the loop
// thread, asynchronously, with a time-out; nothing is ever stored on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ubus_context;

inline constexpr const char *NOTIFICATION_PRODUCER_OBJECT = "kestrelix-tg";
constexpr size_t NOTIFICATION_QUEUE_MAX = 64;
constexpr size_t NOTIFICATION_INCIDENTS_MAX = 128;
constexpr int NOTIFICATION_CALL_TIMEOUT_MS = 1000;

// Field limits in bytes.
constexpr size_t NOTIFICATION_TOPIC_MAX = 64;
constexpr size_t NOTIFICATION_SUBJECT_MAX = 96;
constexpr size_t NOTIFICATION_LABEL_MAX = 192;
constexpr size_t NOTIFICATION_VALUE_MAX = 256;
constexpr size_t NOTIFICATION_REASON_MAX = 64;

constexpr int32_t NOTIFICATION_SEVERITY_WARNING = 1;
constexpr int32_t NOTIFICATION_SEVERITY_ERROR = 2;
constexpr int32_t NOTIFICATION_STATE_FAILED = 0;
constexpr int32_t NOTIFICATION_STATE_RECOVERED = 1;

// One event as it is queued and sent.
struct notification_event_t {
  int32_t schema = 1;
  std::string topic;
  std::string subject;
  std::string subject_label;
  std::string previous_value;
  std::string current_value;
  int32_t severity = 0;  // 1 warning, 2 error, otherwise info
  int32_t state = 0;     // 1 recovered, otherwise failed
  std::string reason;
  int64_t timestamp_ms = 0;
  std::string version;
};

// Any thread. Severity 1 (warning) or 2 (error); state 1 for a recovery, 0
// for an incident. A refused or repeated event is dropped silently.
void notification_report_incident(const char *topic, const char *subject, const char *subject_label, int severity,
                                   int state, const char *reason);
void notification_queue_event(const char *topic, const char *subject, const char *subject_label, int severity,
                              int state, const char *reason, const char *previous_value, const char *current_value);

// 1 when the text is a notification identifier: 1 to 64 characters of a-z,
// 0-9, ".", "_" and "-".
bool notification_id_valid(const char *text);

// Resets the queue, creates the broker pipe on the loop and starts the
// worker; 0, or -1 with the broker left off (start-up goes on).
int notification_broker_start(ubus_context *ctx);
// Stops the worker, cancels the broker timer and any call in flight, closes
// the pipe. Queued events are discarded.
void notification_broker_stop();
// The bus connection is gone: forget the context and the peer's object.
void notification_broker_connection_lost();
// A (new) bus connection: use it and wake the worker.
void notification_broker_reconnected(ubus_context *ctx);
void notification_broker_set_context(ubus_context *ctx);

// Counters of what happened to events since the broker started.
struct notification_broker_stats {
  uint64_t delivered = 0;        // accepted by the producer
  uint64_t rejected = 0;         // answered, not accepted
  uint64_t dropped_not_ready = 0; // producer absent, disabled, not configured or not ready
  uint64_t dropped_failed = 0;   // the event call failed or timed out
  uint64_t dropped_overflow = 0; // pushed out of a full queue
};
notification_broker_stats notification_broker_get_stats();
// The queued events, oldest first (diagnostics and tests).
std::vector<notification_event_t> notification_queue_snapshot();
