// The DNS step of an apply or engine reload: hand dnsmasq over to the new
// runtime (or restore it when DHCP must not be touched), restart it only when
// needed, and clean up the nft sets only the outgoing dnsmasq fed.
#pragma once

#include "config/config_record.h"

// The texts of one caller (the apply's or the engine reload's).
struct dns_step_messages {
  const char *progress_failsafe;
  const char *progress_forward;
  const char *failure;
  const char *success;  // may be empty
  const char *restore_restarted;
  const char *restore_failed;
  const char *restart_after_restore;         // "%s" gerund
  const char *restart_after_restore_failed;  // "%s" verb
  const char *gerund_start, *gerund_restart;
  const char *verb_start, *verb_restart;
};
extern const dns_step_messages DNS_STEP_APPLY_MESSAGES;
extern const dns_step_messages DNS_STEP_ENGINE_RELOAD_MESSAGES;

// 0 or -1; `restarted` tells whether dnsmasq was (re)started.
int config_apply_configure_dns(const config_record *config, bool force_restart, bool dnsmasq_stopped,
                               bool *restarted, const dns_step_messages &messages);
// Before a warm rebuild: the set references of the live dnsmasq files. 0 / -1.
int capture_live_dnsmasq_set_snapshot(const char *label);
// After dnsmasq was restarted: flush or delete the sets only the old dnsmasq
// fed. 0, or -1 when orphan sets remain.
int config_finalize_deferred_dnsmasq_set_cleanup(const char *label, bool dnsmasq_restarted);
