// What DNS recovery needs from the layers above it: the daemon's
// notifications and request queue, control of the main engine (the config
// apply lock, configuration check, stop and start) and the DNS runtime
// probe. The daemon installs them at start-up; without them notifications
// are dropped, requests are not queued and engine steps fail.
#pragma once

#include <cstdint>

#include "dns/dns_probe_result.h"

struct config_record;

using dns_incident_fn = void (*)(const char *topic, const char *subject, const char *label, int severity, int state,
                                 const char *reason);
using dns_event_fn = void (*)(const char *topic, const char *subject, const char *label, int severity, int state,
                              const char *reason, const char *previous_value, const char *current_value);
using dns_request_fn = void (*)(uint32_t bits);

struct dns_recovery_hooks {
  dns_incident_fn report_incident = nullptr;
  dns_event_fn queue_event = nullptr;
  dns_request_fn request_dns_recovery = nullptr;  // DNS cause bits
  dns_request_fn request_reload = nullptr;        // reload reason bits
  void (*apply_lock)() = nullptr;
  void (*apply_unlock)() = nullptr;
  int (*engine_running)() = nullptr;                                  // 1 running
  int (*check_config)(const char *config_dir, const char *label) = nullptr;  // 0 accepted
  int (*stop_engine)() = nullptr;                                      // 0 stopped
  // Starts the engine and waits until it lives and its TPROXY listener
  // (`readiness_port`) listens (the record's start-up time-out); 0 or -1.
  int (*start_engine)(const config_record *config, int readiness_port) = nullptr;
  // SIGHUP to the running engine, then the same wait with the record's
  // SIGHUP wait time-out; 0 or -1.
  int (*reload_engine)(const config_record *config, int readiness_port) = nullptr;
  int (*runtime_probe)(int levels, dns_runtime_probe_result *result) = nullptr;  // 1, 0, -1 interrupted
  int (*classify)(const dns_runtime_probe_result *result) = nullptr;             // the level to recover
};

void dns_recovery_install_hooks(const dns_recovery_hooks &hooks);

void dns_recovery_report_incident(const char *subject, int severity, int state, const char *reason);
void dns_recovery_queue_event(const char *subject, int severity, int state, const char *reason,
                              const char *previous_value, const char *current_value);
void dns_recovery_request(uint32_t causes);
void dns_recovery_request_reload(uint32_t bits);

// The engine and probe hooks; failure results when not installed.
class dns_apply_lock_guard {
 public:
  dns_apply_lock_guard();
  ~dns_apply_lock_guard();
  dns_apply_lock_guard(const dns_apply_lock_guard &) = delete;
  dns_apply_lock_guard &operator=(const dns_apply_lock_guard &) = delete;
};
int dns_engine_running();
int dns_engine_check_config(const char *config_dir, const char *label);
int dns_engine_stop();
int dns_engine_start(const config_record *config, int readiness_port);
int dns_engine_reload(const config_record *config, int readiness_port);
// Without an installed probe every requested level is a final failure.
int dns_runtime_probe(int levels, dns_runtime_probe_result *result);
int dns_runtime_probe_classify(const dns_runtime_probe_result *result);
