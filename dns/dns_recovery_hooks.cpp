// The daemon's services as DNS recovery reaches them (see dns_recovery_hooks.h).
#include "dns/dns_recovery_hooks.h"

#include <mutex>

#include "core/unavailable.h"

namespace {

std::mutex hooks_mutex;
dns_recovery_hooks installed;

dns_recovery_hooks current() {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  return installed;
}

constexpr const char *kTopic = "dns.runtime";

}  // namespace

void dns_recovery_install_hooks(const dns_recovery_hooks &hooks) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  installed = hooks;
}

void dns_recovery_report_incident(const char *subject, int severity, int state, const char *reason) {
  if (dns_incident_fn fn = current().report_incident) fn(kTopic, subject, "", severity, state, reason);
}

void dns_recovery_queue_event(const char *subject, int severity, int state, const char *reason,
                              const char *previous_value, const char *current_value) {
  if (dns_event_fn fn = current().queue_event)
    fn(kTopic, subject, "", severity, state, reason, previous_value, current_value);
}

void dns_recovery_request(uint32_t causes) {
  if (dns_request_fn fn = current().request_dns_recovery)
    fn(causes);
  else
    feature_unavailable("dns_recovery", "the DNS recovery request queue");
}

void dns_recovery_request_reload(uint32_t bits) {
  if (dns_request_fn fn = current().request_reload)
    fn(bits);
  else
    feature_unavailable("dns_recovery", "the reload request queue");
}
