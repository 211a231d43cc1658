// The daemon's services as DNS recovery reaches them (see dns_recovery_hooks.h).
#include "dns/dns_recovery_hooks.h"

#include "core/thread_annotations.h"
#include "core/unavailable.h"
#include "platform/process_wide.h"

namespace {

// The hooks the daemon installed, under their lock.
struct installed_hooks {
  kx_mutex lock;
  dns_recovery_hooks hooks GUARDED_BY(lock);
};

installed_hooks &installed() { return process_wide<installed_hooks>(); }

dns_recovery_hooks current() {
  installed_hooks &h = installed();
  kx_lock_guard lock(h.lock);
  return h.hooks;
}

constexpr const char *kTopic = "dns.runtime";

}  // namespace

void dns_recovery_install_hooks(const dns_recovery_hooks &hooks) {
  installed_hooks &h = installed();
  kx_lock_guard lock(h.lock);
  h.hooks = hooks;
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

dns_apply_lock_guard::dns_apply_lock_guard() {
  if (auto fn = current().apply_lock) fn();
}

dns_apply_lock_guard::~dns_apply_lock_guard() {
  if (auto fn = current().apply_unlock) fn();
}

int dns_engine_running() {
  auto fn = current().engine_running;
  return fn ? fn() : 0;
}

int dns_engine_check_config(const char *config_dir, const char *label) {
  if (auto fn = current().check_config) return fn(config_dir, label);
  feature_unavailable("dns_recovery", "the engine configuration check");
  return -1;
}

int dns_engine_stop() {
  if (auto fn = current().stop_engine) return fn();
  feature_unavailable("dns_recovery", "the engine stop");
  return -1;
}

int dns_engine_start(const config_record *config, int readiness_port) {
  if (auto fn = current().start_engine) return fn(config, readiness_port);
  feature_unavailable("dns_recovery", "the engine start");
  return -1;
}

int dns_engine_reload(const config_record *config, int readiness_port) {
  if (auto fn = current().reload_engine) return fn(config, readiness_port);
  feature_unavailable("dns_recovery", "the engine reload");
  return -1;
}

int dns_runtime_probe(int levels, dns_runtime_probe_result *result) {
  if (auto fn = current().runtime_probe) return fn(levels, result);
  feature_unavailable("dns_recovery", "the DNS runtime probe");
  if (result) {
    *result = dns_runtime_probe_result{};
    result->levels = result->failed_final = levels & 7;
  }
  return 0;
}

int dns_runtime_probe_classify(const dns_runtime_probe_result *result) {
  auto fn = current().classify;
  return fn ? fn(result) : 0;
}
