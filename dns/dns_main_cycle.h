// The dns-main recovery cycle: when the engine's main DNS fails while its
// bootstrap works, the main server is replaced by compatible candidates one
// at a time (each checked first through its own listener of the live
// engine), the owner's original comes back when every candidate fails, and
// the cycle gives up ("exhausted", with a background retry) when even the
// original fails. The state lives in the runtime state
// (dns_recovery.main_cycle) so it survives the engine and daemon restarts
// each step causes. The cycle decides and records; the DNS-only recovery
// run or a full apply puts a decision into the engine.
#pragma once

#include <string>
#include <vector>

#include "dns/dns_applied_runtime.h"
#include "dns/dns_probe_result.h"

constexpr size_t DNS_MAIN_CYCLE_TRIED_MAX = 161;

struct dns_main_cycle {
  std::string original_server;  // empty: the type's default server
  std::string original_type;
  std::string dns_type;         // the pair the engine is expected to run
  std::string expected_server;
  int next_index = 0;
  bool pending = false;    // written, not yet seen running
  bool restoring = false;  // the expected pair is the original
  bool exhausted = false;
  std::vector<std::string> tried;  // candidate keys
};

// "exhausted", "pending_apply", "pending_restore", "testing" or "restoring".
const char *dns_main_cycle_phase(const dns_main_cycle &cycle);

int dns_recovery_cycle_load(dns_main_cycle *out);
int dns_recovery_cycle_save(const dns_main_cycle &cycle);
int dns_recovery_cycle_matches_runtime(const dns_main_cycle &cycle, const dns_applied_runtime &runtime);
int dns_recovery_cycle_matches_live(const dns_main_cycle &cycle);
// 1 when the live engine runs the expected pair (a pending cycle is then
// marked applied), else 0.
int dns_recovery_cycle_acknowledge(dns_main_cycle *cycle);
int dns_recovery_cycle_tried(const dns_main_cycle &cycle, const char *type, const char *server);
int dns_recovery_cycle_add_tried(dns_main_cycle *cycle, const char *type, const char *server);
int dns_recovery_cycle_expects(const dns_main_cycle &cycle, const char *type, const char *server);
int dns_recovery_cycle_reopen(dns_main_cycle *cycle, const char *type, const char *server);
// 0, or 1 pending / 2 exhausted for a plain pair the cycle expects.
int dns_recovery_cycle_state_for(const dns_main_cycle &cycle, const char *type, const char *server);

int dns_recovery_main_reset();
int dns_recovery_main_reset_on_manual_change(const dns_main_cycle &cycle, const char *type, const char *server);

enum dns_main_select_reason {
  DNS_MAIN_REASON_NONE = 0,
  DNS_MAIN_REASON_CANDIDATE = 1,
  DNS_MAIN_REASON_RESTORE_ORIGINAL = 2,
  DNS_MAIN_REASON_ORIGINAL_FAILED = 3,
  DNS_MAIN_REASON_ORIGINAL_WORKS = 4,
  DNS_MAIN_REASON_EXHAUSTED = 5,
  DNS_MAIN_REASON_STILL_EXHAUSTED = 6,
  DNS_MAIN_REASON_BOOTSTRAP_UNAVAILABLE = 7,
};

// 1 a new expected pair, 2 exhausted, 3 the original works again, 4 deferred
// (no bootstrap for encrypted candidates), -1 failed (also when the cycle,
// the type, the server or the reason is missing).
int dns_recovery_main_select_candidate(dns_main_cycle *cycle, bool continue_cycle, const char *type,
                                       const char *server, int *reason);
// The self-test switches of the selection, set by the `test` command's
// dns_health_probe group around its recovery-cycle case. While they are set
// the selection asks no listener (the answers below stand in for the
// probes), walks the built-in candidates of the original type (or the one
// forced candidate) instead of the owner's lists, starts a new cycle from
// the pair it is given instead of a temporary return record, and records
// no scan; saving a cycle and persisting a selection refuse. So a cycle
// driven under the switches stays in the caller's record: no probe, no
// runtime-state or UCI write and no engine step leaves the process.
struct dns_main_selection_selftest {
  int reject_countdown = 0;        // candidates rejected before one is accepted
  bool original_answers = false;   // the starting server's own listener
  std::string forced_doh_server;   // set: the only candidate, of type "doh"
  bool bootstrap_answers = false;  // the bootstrap check before an encrypted candidate
};
void dns_recovery_main_selftest_set(const dns_main_selection_selftest &switches);
void dns_recovery_main_selftest_reset();

// The selection, persisted (UCI or the temporary return record) and logged.
int dns_recovery_main_advance(dns_main_cycle *cycle, bool continue_cycle, const char *type, const char *server);
// 1 selected, 2 original recovered, 3 exhausted or deferred, 0 nothing, -1.
int dns_recovery_main_apply_outcome(int advance_result);
// One dns-main health result: 0 done, 1 the engine does not run the
// expected pair yet, 2 an exhausted cycle's server is not running, or the
// advance result for a failure.
int dns_recovery_main_on_result(bool healthy);
int dns_recovery_main_retry_due();
int dns_recovery_main_cancel();

// Settles the recovery state after a DNS runtime probe: 1 handled, 0 the
// result cannot be credited to the running engine yet.
int dns_recovery_attribute_health_result(const dns_runtime_probe_result *result);
