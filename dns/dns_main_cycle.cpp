// The dns-main recovery cycle (see dns_main_cycle.h).
#include "dns/dns_main_cycle.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "dns/dns_bootstrap_retry.h"
#include "dns/dns_candidate_scan.h"
#include "dns/dns_candidates.h"
#include "dns/dns_effective.h"
#include "dns/dns_endpoints.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_probe_window.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/engine_dns_backup.h"

namespace {

constexpr const char *kModule = "health_monitor";
constexpr const char *kKey = "main_cycle";
constexpr int kSchema = 3;
constexpr const char *kOriginalListener = "127.0.0.47";
constexpr const char *kBootstrapListener = "127.0.0.43";
constexpr const char *kCandidateListener = "127.0.0.48";

const char *or_default(const std::string &server) { return server.empty() ? "<default>" : server.c_str(); }
const char *or_default(const char *server) { return server && *server ? server : "<default>"; }
const char *or_unknown(const char *type) { return type && *type ? type : "<unknown>"; }

bool listener_answers(const char *listener, int port) {
  char answer[64];
  return dns_probe_via_listener(listener, port, answer, sizeof answer, nullptr, 0) == 0 && answer[0];
}

bool same_server(const char *type, const std::string &a, const std::string &b) {
  return dns_servers_equal(type, a.c_str(), b.c_str()) == 1;
}

bool temporary_mode() { return dns_recovery_mode_is_temporary(); }

void set_flag(int flag, bool value) { runtime_state_set_flag(flag, value); }

// The self-test switches (see dns_main_cycle.h); never set in the daemon.
std::mutex g_selftest_mutex;
std::optional<dns_main_selection_selftest> g_selftest;

std::optional<dns_main_selection_selftest> selftest_switches() {
  std::lock_guard<std::mutex> lock(g_selftest_mutex);
  return g_selftest;
}

bool selftest_on() { return selftest_switches().has_value(); }

// A candidate's answer under the switches: rejected while the countdown lasts.
bool selftest_candidate_answers() {
  std::lock_guard<std::mutex> lock(g_selftest_mutex);
  if (!g_selftest) return false;
  if (g_selftest->reject_countdown <= 0) return true;
  --g_selftest->reject_countdown;
  return false;
}

// The scan record is the status's and the diagnostics' view of the live
// router: a self-test selection leaves it alone.
void scan_record(int checked, const char *result, const char *type, const char *server) {
  if (!selftest_on()) dns_candidate_scan_record("main", checked, result, type, server);
}

void discard_stored() {
  if (selftest_on()) return;
  runtime_state_dns_recovery_delete(kKey);
  set_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, false);
}

// engine.dns_type and engine.dns_server staged (an empty server deletes it).
int engine_set_main(const char *type, const char *server) {
  if (!type || !*type) return -1;
  if (kx_uci_set("kestrelix", "engine", "dns_type", type) != 0) return -1;
  if (server && *server) return kx_uci_set("kestrelix", "engine", "dns_server", server) == 0 ? 0 : -1;
  if (kx_uci_exists("kestrelix", "engine", "dns_server") != 1) return 0;
  return kx_uci_delete("kestrelix", "engine", "dns_server") == 0 ? 0 : -1;
}

int persist_selection(dns_main_cycle *cycle) {
  if (selftest_on()) return -1;
  if (!dns_recovery_refresh_uci("applying dns-main profile")) return -1;
  const std::string &type = cycle->dns_type, &server = cycle->expected_server;
  if (temporary_mode()) {
    if (cycle->original_type.empty()) return -1;
    dns_main_return_t previous;
    const bool had_previous = runtime_state_get_main_return(&previous) == 1;
    dns_main_return_t record;
    record.original_type = cycle->original_type;
    record.original_server = cycle->original_server.empty() ? dns_default_server(cycle->original_type.c_str())
                                                            : cycle->original_server;
    record.active_type = type;
    record.active_server = server.empty() ? dns_default_server(type.c_str()) : server;
    record.phase = cycle->restoring ? "return_applying" : "fallback_active";
    if (runtime_state_store_dns_returns(&record, nullptr) != 0) return -1;
    if (dns_recovery_cycle_save(*cycle)) return 0;
    if (had_previous)
      runtime_state_store_dns_returns(&previous, nullptr);
    else
      runtime_state_clear_main_return();
    return -1;
  }
  // The owner's values are saved before the first automatic change, so a
  // later restore can put them back.
  const std::string original =
      cycle->original_server.empty() ? dns_default_server(cycle->original_type.c_str()) : cycle->original_server;
  if (!engine_dns_backup_ensure(nullptr, original.c_str())) return -1;
  if (engine_set_main(type.c_str(), server.c_str()) != 0) {
    kx_uci_revert_engine_dns(false);
    return -1;
  }
  if (!dns_recovery_cycle_save(*cycle)) {
    logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to persist state before UCI commit");
    if (!kx_uci_revert_engine_dns(false))
      logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to roll back engine DNS after state error");
    return -1;
  }
  if (kx_uci_commit("kestrelix") == 0) return 0;
  discard_stored();
  if (!kx_uci_revert_engine_dns(false))
    logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to roll back engine DNS after commit error");
  return -1;
}

}  // namespace

const char *dns_main_cycle_phase(const dns_main_cycle &c) {
  if (c.exhausted) return "exhausted";
  if (c.pending) return c.restoring ? "pending_restore" : "pending_apply";
  return c.restoring ? "restoring" : "testing";
}

int dns_recovery_cycle_load(dns_main_cycle *out) {
  if (!out) return 0;
  *out = dns_main_cycle{};
  std::optional<std::string> text = runtime_state_get_dns_recovery_json(kKey);
  if (!text) return 0;
  json_ptr doc = json_parse_object_strict(*text);
  if (!doc) {
    logger_log(LOG_LEVEL_ERR, kModule, "Discarded invalid dns-main recovery state");
    discard_stored();
    return 0;
  }
  json_object *d = doc.get();
  auto text_of = [&](const char *key, std::string &value) {
    json_object *m = json_member(d, key);
    if (!m || !json_object_is_type(m, json_type_string)) return false;
    value = json_object_get_string(m);
    return true;
  };
  const bool has_original = text_of("original_server", out->original_server);
  text_of("original_type", out->original_type);
  text_of("dns_type", out->dns_type);
  const bool has_expected = text_of("expected_server", out->expected_server);
  json_object *index = json_member(d, "next_index");
  const bool has_index = index && json_object_is_type(index, json_type_int);
  if (has_index) out->next_index = json_object_get_int(index);
  json_object *schema = json_member(d, "schema");
  const bool new_schema = schema && json_object_is_type(schema, json_type_int) && json_object_get_int64(schema) > 1;
  std::string phase;
  bool phase_ok = text_of("phase", phase);
  if (phase == "pending_apply") {
    out->pending = true;
  } else if (phase == "pending_restore") {
    out->pending = out->restoring = true;
  } else if (phase == "restoring") {
    out->restoring = true;
  } else if (phase == "exhausted") {
    out->exhausted = true;
  } else if (phase != "testing") {
    phase_ok = false;
  }
  // An older record never confirmed its runtime: wait for a confirmed apply
  // rather than credit whatever runs now.
  if (!new_schema && !out->exhausted) out->pending = true;
  json_object *tried = json_member(d, "tried");
  if (tried && json_object_is_type(tried, json_type_array)) {
    const size_t n = std::min(json_object_array_length(tried), DNS_MAIN_CYCLE_TRIED_MAX);
    for (size_t i = 0; i < n; ++i) {
      json_object *entry = json_object_array_get_idx(tried, i);
      if (json_object_is_type(entry, json_type_string)) out->tried.emplace_back(json_object_get_string(entry));
    }
  }
  if (out->original_type.empty()) out->original_type = out->dns_type;
  if (has_original && has_expected && has_index && phase_ok && !out->dns_type.empty() && out->next_index >= 0)
    return 1;
  logger_log(LOG_LEVEL_ERR, kModule, "Discarded incomplete dns-main recovery state");
  *out = dns_main_cycle{};
  discard_stored();
  return 0;
}

int dns_recovery_cycle_save(const dns_main_cycle &c) {
  if (selftest_on()) return 0;
  mkdir_p(env_path("/tmp/kestrelix").c_str(), 0755);
  json_ptr doc(json_object_new_object());
  if (!doc) return 0;
  json_object *d = doc.get();
  json_object_object_add(d, "original_server", json_object_new_string(c.original_server.c_str()));
  json_object_object_add(d, "original_type", json_object_new_string(c.original_type.c_str()));
  json_object_object_add(d, "dns_type", json_object_new_string(c.dns_type.c_str()));
  json_object_object_add(d, "expected_server", json_object_new_string(c.expected_server.c_str()));
  json_object_object_add(d, "next_index", json_object_new_int(c.next_index));
  json_object_object_add(d, "schema", json_object_new_int(kSchema));
  json_object_object_add(d, "phase", json_object_new_string(dns_main_cycle_phase(c)));
  json_object *tried = json_object_new_array();
  for (const std::string &entry : c.tried) json_object_array_add(tried, json_object_new_string(entry.c_str()));
  json_object_object_add(d, "tried", tried);
  return runtime_state_set_dns_recovery_json(kKey, json_to_text(d).c_str()) == 0 ? 1 : 0;
}

int dns_recovery_cycle_matches_runtime(const dns_main_cycle &c, const dns_applied_runtime &runtime) {
  char spec[DNS_SERVER_SPEC_SIZE];
  if (c.dns_type != runtime.main_type) return 0;
  if (!dns_server_spec(c.dns_type.c_str(), c.expected_server.c_str(), spec)) return 0;
  return strcmp(spec, runtime.main_spec) == 0 ? 1 : 0;
}

int dns_recovery_cycle_matches_live(const dns_main_cycle &c) {
  dns_applied_runtime runtime;
  return dns_runtime_info_read(&runtime) && dns_recovery_cycle_matches_runtime(c, runtime) ? 1 : 0;
}

int dns_recovery_cycle_acknowledge(dns_main_cycle *c) {
  if (!c || !dns_recovery_cycle_matches_live(*c)) return 0;
  if (!c->pending) return 1;
  c->pending = false;
  if (!dns_recovery_cycle_save(*c)) {
    c->pending = true;
    logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to acknowledge applied runtime");
    return 0;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "dns-main recovery: runtime apply confirmed for %s (type=%s); validation enabled",
             or_default(c->expected_server), c->dns_type.c_str());
  return 1;
}

int dns_recovery_cycle_tried(const dns_main_cycle &c, const char *type, const char *server) {
  char key[DNS_CANDIDATE_KEY_SIZE];
  if (!dns_candidate_key(type, server, key)) return 0;
  const bool own_type = type && c.dns_type == type;
  for (const std::string &entry : c.tried)
    if (entry == key || (own_type && server && entry == server)) return 1;
  return 0;
}

int dns_recovery_cycle_add_tried(dns_main_cycle *c, const char *type, const char *server) {
  char key[DNS_CANDIDATE_KEY_SIZE];
  if (!c || c->tried.size() >= DNS_MAIN_CYCLE_TRIED_MAX || !dns_candidate_key(type, server, key)) return 0;
  c->tried.emplace_back(key);
  return 1;
}

int dns_recovery_cycle_expects(const dns_main_cycle &c, const char *type, const char *server) {
  if (!type || c.dns_type != type) return 0;
  return dns_servers_equal(type, c.expected_server.c_str(), server ? server : "");
}

int dns_recovery_cycle_reopen(dns_main_cycle *c, const char *type, const char *server) {
  if (!c || !c->exhausted || !dns_recovery_cycle_expects(*c, type, server)) return 0;
  c->tried.clear();
  c->next_index = 0;
  c->pending = c->restoring = c->exhausted = false;
  c->expected_server = server ? server : "";
  return 1;
}

int dns_recovery_cycle_state_for(const dns_main_cycle &c, const char *type, const char *server) {
  if (!c.pending && !c.exhausted) return 0;
  if (!dns_type_is_plain(c.dns_type.c_str()) || !type || c.dns_type != type) return 0;
  if (!dns_servers_equal(type, c.expected_server.c_str(), server ? server : "")) return 0;
  return 1 + (c.exhausted ? 1 : 0);
}

int dns_recovery_main_reset() {
  runtime_state_dns_recovery_delete(kKey);
  runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, false);
  return runtime_state_set_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, false);
}

int dns_recovery_main_reset_on_manual_change(const dns_main_cycle &c, const char *type, const char *server) {
  if (dns_recovery_cycle_expects(c, type, server)) return 0;
  logger_log(LOG_LEVEL_WARN, kModule, "dns-main recovery state reset after manual DNS change (%s/%s -> %s/%s)",
             or_unknown(c.dns_type.c_str()), or_default(c.expected_server), or_unknown(type), or_default(server));
  dns_recovery_main_reset();
  return 1;
}

namespace {

// A continued cycle ends at once when it is exhausted or the original it went back to failed as well; a new
// cycle starts from the configured server (or from the original a temporary fallback keeps, unless the
// selection runs on the self-test switches).
std::optional<int> cycle_begin(dns_main_cycle *c, bool continue_cycle, const char *type,
                               const std::string &configured_server, bool selftest, int &why) {
  if (continue_cycle) {
    if (c->exhausted) {
      why = DNS_MAIN_REASON_STILL_EXHAUSTED;
      return 2;
    }
    if (c->restoring) {
      c->pending = c->restoring = false;
      c->exhausted = true;
      why = DNS_MAIN_REASON_ORIGINAL_FAILED;
      return 2;
    }
    if (c->original_type.empty()) c->original_type = c->dns_type;
  } else {
    dns_main_return_t record;
    if (!selftest && temporary_mode() && runtime_state_get_main_return(&record) == 1) {
      c->original_server = record.original_server;
      c->original_type = record.original_type;
    } else {
      c->original_server = configured_server;
      c->original_type = type;
    }
    c->dns_type = type;
    c->expected_server = configured_server;
    c->next_index = 0;
  }
  return std::nullopt;
}

// The listener probes of one selection in the order the walk takes their
// answers: the original (when not tried yet in this cycle), then the untried
// candidates, with the bootstrap check that guards encrypted candidates just
// before the first of them. Every probe may run ahead of the walk, a few at a
// time, while the walk still takes the answers in this order: the outcome is
// the one of probing one after another, and a lower-ranked answer waits only
// for the higher-ranked probes still running. Encrypted candidates are not
// asked before the bootstrap they resolve through is known to answer.
struct selection_probes {
  struct target {
    const char *listener;
    int port;
  };
  static constexpr size_t kNone = SIZE_MAX;
  std::vector<target> targets;
  size_t original = kNone, bootstrap = kNone;
  std::vector<size_t> candidate_slot;  // per candidate: its target, or kNone when tried already

  selection_probes(const dns_main_cycle &c, const std::vector<dns_candidate> &candidates) {
    if (!dns_recovery_cycle_tried(c, c.original_type.c_str(), c.original_server.c_str())) add(original, kOriginalListener, 53);
    const bool gated = dns_type_is_plain(c.original_type.c_str());
    candidate_slot.assign(candidates.size(), kNone);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (dns_recovery_cycle_tried(c, candidates[i].type, candidates[i].server)) continue;
      if (gated && dns_type_is_encrypted(candidates[i].type) && bootstrap == kNone) add(bootstrap, kBootstrapListener, 53);
      add(candidate_slot[i], kCandidateListener, static_cast<int>(candidates[i].probe_port));
    }
  }
  void add(size_t &slot, const char *listener, int port) {
    slot = targets.size();
    targets.push_back({listener, port});
  }
};

// The original server is tried first, once per cycle; restore is set when it answers again.
std::optional<int> try_original(dns_main_cycle *c, const selection_probes &plan, dns_probe_window &window,
                                bool configured_is_original, int &checked, bool &restore, int &why) {
  if (plan.original == selection_probes::kNone) return std::nullopt;
  const std::string &original_type = c->original_type, &original_server = c->original_server;
  if (!dns_recovery_cycle_add_tried(c, original_type.c_str(), original_server.c_str())) {
    logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to record original server %s (type=%s)",
               or_default(original_server), original_type.c_str());
    return -1;
  }
  if (window.answer(plan.original)) {
    scan_record(1, "selected", original_type.c_str(), original_server.c_str());
    if (configured_is_original) {
      c->pending = c->restoring = false;
      why = DNS_MAIN_REASON_ORIGINAL_WORKS;
      return 3;
    }
    restore = true;
  }
  checked = 1;
  return std::nullopt;
}

// The walk over the candidates not tried yet in this cycle.
std::optional<int> walk_candidates(dns_main_cycle *c, const std::vector<dns_candidate> &candidates,
                                   const selection_probes &plan, dns_probe_window &window, bool configured_is_original,
                                   int &checked, int &why) {
  bool bootstrap_checked = false;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const dns_candidate &cand = candidates[i];
    const size_t k = plan.candidate_slot[i];
    if (k == selection_probes::kNone) continue;
    if (dns_recovery_cycle_tried(*c, cand.type, cand.server)) continue;  // listed twice
    if (plan.bootstrap < k && !bootstrap_checked) {
      if (!window.answer(plan.bootstrap)) {
        if (daemon_shutdown_requested.load()) return -1;
        c->pending = c->restoring = false;
        c->exhausted = true;
        scan_record(checked, "bootstrap_unavailable", nullptr, nullptr);
        why = DNS_MAIN_REASON_BOOTSTRAP_UNAVAILABLE;
        return 4;
      }
      bootstrap_checked = true;
    }
    if (!dns_recovery_cycle_add_tried(c, cand.type, cand.server)) {
      logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to record candidate %s (type=%s)", cand.server,
                 cand.type);
      return -1;
    }
    c->next_index = static_cast<int>(i) + 1;
    ++checked;
    if (window.answer(k)) {
      c->dns_type = cand.type;
      c->expected_server = cand.server;
      c->pending = true;
      c->restoring = c->exhausted = false;
      scan_record(checked, "selected", cand.type, cand.server);
      why = DNS_MAIN_REASON_CANDIDATE;
      return 1;
    }
    logger_log(LOG_LEVEL_INFO, kModule, "dns-main recovery probe rejected %s (type=%s)", cand.server, cand.type);
  }
  scan_record(checked, "all_failed", nullptr, nullptr);
  if (configured_is_original) {
    c->pending = c->restoring = false;
    c->exhausted = true;
    why = DNS_MAIN_REASON_EXHAUSTED;
    return 2;
  }
  return std::nullopt;
}

// The candidates a selection walks: the owner's lists or the built-in
// servers of the original type; under the self-test switches the built-in
// servers, or the one forced candidate.
std::vector<dns_candidate> selection_candidates(const std::string &type,
                                                const std::optional<dns_main_selection_selftest> &selftest) {
  std::vector<dns_candidate> out(DNS_CANDIDATE_MAX);
  size_t n = 0;
  if (!selftest)
    n = dns_recovery_main_candidates(type.c_str(), out.data());
  else if (!selftest->forced_doh_server.empty())
    n = dns_candidate_single(out.data(), DNS_SOURCE_MAIN_RECOVERY.role, "doh", selftest->forced_doh_server.c_str());
  else
    n = dns_candidates_collect(DNS_SOURCE_MAIN_RECOVERY, type.c_str(), out.data(), out.size(), true);
  out.resize(n);
  return out;
}

// What the probe of the plan's target k says under the self-test switches.
bool selftest_answer(const selection_probes &plan, size_t k, const dns_main_selection_selftest &switches) {
  if (k == plan.original) return switches.original_answers;
  if (k == plan.bootstrap) return switches.bootstrap_answers;
  return selftest_candidate_answers();
}

}  // namespace

void dns_recovery_main_selftest_set(const dns_main_selection_selftest &switches) {
  std::lock_guard<std::mutex> lock(g_selftest_mutex);
  g_selftest = switches;
}

void dns_recovery_main_selftest_reset() {
  std::lock_guard<std::mutex> lock(g_selftest_mutex);
  g_selftest.reset();
}

int dns_recovery_main_select_candidate(dns_main_cycle *c, bool continue_cycle, const char *type, const char *server,
                                       int *reason) {
  if (reason) *reason = DNS_MAIN_REASON_NONE;
  if (!c || !type || !server || !reason) return -1;
  int &why = *reason;
  const std::optional<dns_main_selection_selftest> selftest = selftest_switches();
  const std::string configured_server = server;
  if (std::optional<int> ended = cycle_begin(c, continue_cycle, type, configured_server, selftest.has_value(), why))
    return *ended;
  const std::string original_type = c->original_type, original_server = c->original_server;
  const bool configured_is_original =
      original_type == type && same_server(type, configured_server, original_server);
  const std::vector<dns_candidate> candidates = selection_candidates(original_type, selftest);

  const selection_probes plan(*c, candidates);
  dns_probe_window *opened = nullptr;
  // Under the switches every answer is given on this thread when the walk
  // asks for it, so the countdown rejects the first candidates walked.
  const size_t width = selftest ? 1 : DNS_CANDIDATE_PROBES_AT_ONCE;
  dns_probe_window window(plan.targets.size(), width, [&plan, &opened, &selftest](size_t k) {
    if (selftest) return selftest_answer(plan, k, *selftest);
    const bool ok = listener_answers(plan.targets[k].listener, plan.targets[k].port);
    // A working bootstrap opens the encrypted candidates to probing.
    if (ok && k == plan.bootstrap) opened->allow(plan.targets.size());
    return ok;
  });
  opened = &window;
  window.allow(plan.bootstrap == selection_probes::kNone ? plan.targets.size() : plan.bootstrap + 1);
  int checked = 0;
  bool restore = false;
  std::optional<int> done = try_original(c, plan, window, configured_is_original, checked, restore, why);
  if (!done && !restore) done = walk_candidates(c, candidates, plan, window, configured_is_original, checked, why);
  if (done) return *done;
  c->dns_type = original_type;
  c->expected_server = original_server;
  c->pending = c->restoring = true;
  c->exhausted = false;
  why = DNS_MAIN_REASON_RESTORE_ORIGINAL;
  return 1;
}

int dns_recovery_main_advance(dns_main_cycle *c, bool continue_cycle, const char *type, const char *server) {
  int reason = 0;
  int rc = dns_recovery_main_select_candidate(c, continue_cycle, type, server, &reason);
  if (rc == 1) {
    if (persist_selection(c) != 0) {
      if (reason == DNS_MAIN_REASON_RESTORE_ORIGINAL)
        logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to restore original server");
      else
        logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to persist candidate %s",
                   or_default(c->expected_server));
      discard_stored();
      return -1;
    }
    if (reason == DNS_MAIN_REASON_RESTORE_ORIGINAL)
      logger_log(LOG_LEVEL_WARN, kModule, "dns-main recovery: compatible profiles exhausted; restored original server %s",
                 or_default(c->original_server));
    else
      logger_log(LOG_LEVEL_WARN, kModule, "dns-main recovery: selected %s (type=%s); reload required",
                 or_default(c->expected_server), c->dns_type.c_str());
    return 1;
  }
  if (rc == 2 && reason == DNS_MAIN_REASON_STILL_EXHAUSTED) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "dns-main recovery remains exhausted for %s (type=%s)", or_default(server),
               type);
    return 2;
  }
  if (rc == 2 || rc == 4) {
    if (!dns_recovery_cycle_save(*c)) {
      logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to persist exhausted phase");
      return -1;
    }
    if (reason == DNS_MAIN_REASON_ORIGINAL_FAILED)
      logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery exhausted; original server %s also failed validation",
                 or_default(server));
    else if (reason == DNS_MAIN_REASON_BOOTSTRAP_UNAVAILABLE)
      logger_log(LOG_LEVEL_WARN, kModule,
                 "dns-main recovery refused: encrypted candidates require bootstrap DNS, but the configured bootstrap "
                 "DNS probe failed");
    else
      logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: compatible profiles exhausted");
  }
  return rc;
}

int dns_recovery_main_apply_outcome(int r) {
  if (r == 1) {
    runtime_state_set_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, false);
    return 1;
  }
  if (r == 3) {
    dns_recovery_main_reset();
    logger_log(LOG_LEVEL_WARN, kModule, "dns-main recovery: original profile recovered during isolated recheck");
    return 2;
  }
  if (r == 2 || r == 4) {
    const bool retry_stored = runtime_state_set_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, true) == 0;
    if (runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, true) != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to persist exhausted marker");
    if (!retry_stored)
      logger_log(LOG_LEVEL_ERR, kModule,
                 "dns-main recovery: failed to persist background retry marker; keeping urgent DNS recovery marker");
    else
      runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, false);
    if (r == 4)
      logger_log(LOG_LEVEL_WARN, kModule, "dns-main recovery deferred until bootstrap DNS becomes available");
    else
      logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery stopped after exhausting compatible profiles");
    dns_recovery_report_incident("main", 2, 0, "recovery_exhausted");
    return 3;
  }
  if (r < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery failed to update UCI");
    return -1;
  }
  return 0;
}

int dns_recovery_main_on_result(bool healthy) {
  dns_main_cycle c;
  const bool loaded = dns_recovery_cycle_load(&c) == 1;
  char type[DNS_TYPE_SIZE], server[256];
  dns_effective_main_or_doh(type, server);
  bool reset = false;
  if (loaded) {
    reset = dns_recovery_main_reset_on_manual_change(c, type, server) == 1;
    if (reset && !healthy) return 0;
    if (!reset && !dns_recovery_cycle_acknowledge(&c)) {
      if (c.exhausted) {
        logger_log(LOG_LEVEL_WARN, kModule,
                   "dns-main recovery: exhausted server %s is not active; keeping the previous runtime until the "
                   "background retry",
                   or_default(c.expected_server));
        return 2;
      }
      logger_log(LOG_LEVEL_WARN, kModule, "dns-main recovery: applied runtime does not match %s %s; reload remains required",
                 c.restoring ? "original server" : "candidate", or_default(c.expected_server));
      return 1;
    }
  }
  if (!healthy) return dns_recovery_main_advance(&c, loaded && !reset, type, server);
  const bool cycle = loaded && !reset;
  std::string previous = cycle ? c.original_server : server;
  if (previous.empty()) previous = dns_default_server(cycle ? c.dns_type.c_str() : type);
  dns_recovery_queue_event("main", 2, 1, "recovered", previous.c_str(), *server ? server : dns_default_server(type));
  if (cycle) {
    logger_log(LOG_LEVEL_WARN, kModule, "dns-main recovery succeeded with %s (type=%s)", or_default(server), type);
    if (temporary_mode() && c.original_type == type && same_server(type, server, c.original_server))
      runtime_state_clear_main_return();
    runtime_state_dns_recovery_delete(kKey);
  }
  runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, false);
  runtime_state_set_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, false);
  return 0;
}

int dns_recovery_main_retry_due() {
  if (runtime_state_get_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING) <= 0) return 0;
  dns_main_cycle c;
  const bool loaded = dns_recovery_cycle_load(&c) == 1;
  if (!loaded && runtime_state_get_dns_recovery_json(kKey)) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "dns-main background retry state could not be read; preserving marker for the next attempt");
    return 0;
  }
  char type[DNS_TYPE_SIZE], server[256];
  dns_effective_main_or_doh(type, server);
  const char *stale = "Discarded stale dns-main background retry marker without matching exhausted recovery state";
  if (loaded && dns_recovery_cycle_expects(c, type, server)) {
    if (c.exhausted) return 1;
  } else if (loaded) {
    dns_recovery_main_reset_on_manual_change(c, type, server);
    logger_log(LOG_LEVEL_WARN, kModule, "%s", stale);
    return 0;
  }
  runtime_state_set_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, false);
  if (!loaded) runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, false);
  logger_log(LOG_LEVEL_WARN, kModule, "%s", stale);
  return 0;
}

int dns_recovery_main_cancel() {
  dns_main_cycle c;
  if (dns_recovery_cycle_load(&c) == 1) {
    if (!dns_recovery_refresh_uci("cancelling dns-main recovery")) return 0;
    if (temporary_mode()) {
      int rc = runtime_state_clear_main_return();
      if (rc != 0) return rc;
      logger_log(LOG_LEVEL_WARN, kModule, "dns-main recovery cancelled; removed temporary runtime override");
    } else {
      if (engine_set_main(c.original_type.c_str(), c.original_server.c_str()) != 0 ||
          kx_uci_commit("kestrelix") != 0) {
        if (kx_uci_revert_engine_dns(false)) return 1;
        logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to roll back engine DNS after cancel error");
        return 0;
      }
      logger_log(LOG_LEVEL_WARN, kModule, "dns-main recovery cancelled; restored original server %s",
                 or_default(c.original_server));
    }
  }
  return dns_recovery_main_reset();
}

int dns_recovery_attribute_health_result(const dns_runtime_probe_result *p) {
  if (!p || p->interrupted) return 1;
  if ((p->levels & DNS_PROBE_LEVEL_BOOTSTRAP) && !(p->failed_final & DNS_PROBE_LEVEL_BOOTSTRAP)) {
    char current[128];
    dns_effective_bootstrap_text(current);
    engine_dns_backup backup;
    const bool backed_up = engine_dns_backup_read(&backup) == 1 && backup.has_bootstrap_server;
    dns_recovery_queue_event("bootstrap", 2, 1, "recovered", backed_up ? backup.bootstrap_server.c_str() : current,
                             current);
    dns_recovery_bootstrap_retry_clear();
    dns_bootstrap_return_t record;
    if (temporary_mode() && runtime_state_get_bootstrap_return(&record) == 1 &&
        record.active_type == record.original_type && record.active_server == record.original_server)
      runtime_state_clear_bootstrap_return();
  }
  if ((p->levels & DNS_PROBE_LEVEL_DNSMASQ) && !(p->failed_final & DNS_PROBE_LEVEL_DNSMASQ))
    dns_recovery_report_incident("dnsmasq", 2, 1, "recovered");
  if (!(p->levels & DNS_PROBE_LEVEL_MAIN) || (p->failed_final & DNS_PROBE_LEVEL_MAIN)) return 1;
  if (!dns_runtime_info_available()) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "dns-main health result belongs to an unconfirmed sing-box DNS config; reload remains required");
    return 0;
  }
  int rc = dns_recovery_main_on_result(true);
  if (rc == 0) return 1;
  if (rc == 2)
    logger_log(LOG_LEVEL_WARN, kModule,
               "dns-main recovery probe belongs to the preserved previous runtime; background retry remains scheduled");
  else if (rc == 1)
    logger_log(LOG_LEVEL_WARN, kModule,
               "dns-main recovery runtime is healthy, but its pending DNS state has not been applied; reload remains "
               "required");
  else if (rc < 0)
    logger_log(LOG_LEVEL_ERR, kModule, "dns-main recovery: failed to finalize healthy runtime state");
  return 0;
}
