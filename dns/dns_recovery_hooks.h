// What DNS recovery needs from the layers above it: the daemon's
// notifications and request queue. The daemon installs them at start-up;
// without them notifications are dropped and requests are not queued.
#pragma once

#include <cstdint>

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
};

void dns_recovery_install_hooks(const dns_recovery_hooks &hooks);

void dns_recovery_report_incident(const char *subject, int severity, int state, const char *reason);
void dns_recovery_queue_event(const char *subject, int severity, int state, const char *reason,
                              const char *previous_value, const char *current_value);
void dns_recovery_request(uint32_t causes);
void dns_recovery_request_reload(uint32_t bits);
