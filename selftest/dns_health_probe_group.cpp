// The dns_health_probe group: the DNS side of health monitoring and recovery
// (backups that must not point at the engine's listener, the three-level
// runtime probe with its retry and direct confirmation, classification and
// dispatch, the default pools, the applied-DNS hash and parser, the dns-main
// recovery cycle on its selection's self-test switches and the cold-start
// candidate probe), driven by recording doubles instead of DNS traffic.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/runtime_state.h"
#include "daemon/health_timer.h"
#include "daemon/reload_queue.h"
#include "daemon/settings_snapshot.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_bootstrap_recovery.h"
#include "dns/dns_candidates.h"
#include "dns/dns_effective.h"
#include "dns/dns_endpoints.h"
#include "dns/dns_main_cycle.h"
#include "dns/dnsmasq_servers.h"
#include "health/dns_runtime_probe.h"
#include "health/health_checks.h"
#include "selftest/case_report.h"
#include "selftest/scratch_runtime_state.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr int kBootstrap = DNS_PROBE_LEVEL_BOOTSTRAP;
constexpr int kMain = DNS_PROBE_LEVEL_MAIN;
constexpr int kDnsmasq = DNS_PROBE_LEVEL_DNSMASQ;
constexpr int kAllLevels = kBootstrap | kMain | kDnsmasq;
constexpr const char *kPublicDohHost = "dns.google";
constexpr const char *kOtherDohHost = "cloudflare-dns.com";

// ---- the probe doubles ----

struct selftests_dns_mock_state {
  int32_t probe_calls[3] = {};   // bootstrap, dns-main, dnsmasq
  int32_t direct_calls[3] = {};
  int32_t fail_first = 0;
  int32_t fail_always = 0;
  int32_t direct_ok = 0;
  int32_t direct_error = 0;
  int32_t wait_calls = 0;
  int32_t wait_result = 1;
};

int level_slot(int level) {
  switch (level) {
    case kBootstrap:
      return 0;
    case kMain:
      return 1;
    case kDnsmasq:
      return 2;
    default:
      return -1;
  }
}

int selftests_dns_probe_mock(int level, const char *, char *answer, size_t size, void *user) {
  auto *s = static_cast<selftests_dns_mock_state *>(user);
  const int slot = level_slot(level);
  if (!s || slot < 0) return 0;
  const bool first = s->probe_calls[slot]++ == 0;
  if ((s->fail_always & level) || ((s->fail_first & level) && first)) return 0;
  if (answer && size) snprintf(answer, size, "203.0.113.1");
  return 1;
}

int selftests_dns_direct_mock(int level, const char *, char *answer, size_t size, void *user) {
  auto *s = static_cast<selftests_dns_mock_state *>(user);
  const int slot = level_slot(level);
  if (!s || slot < 0) return 0;
  ++s->direct_calls[slot];
  if (s->direct_error & level) return -1;
  if (!(s->direct_ok & level)) return 0;
  if (answer && size) snprintf(answer, size, "203.0.113.2");
  return 1;
}

int selftests_dns_wait_mock(int seconds, void *user) {
  auto *s = static_cast<selftests_dns_mock_state *>(user);
  if (!s || seconds != DNS_PROBE_RETRY_WAIT_S) return 0;
  ++s->wait_calls;
  return s->wait_result;
}

struct probe_run {
  int rc = 0;
  dns_runtime_probe_result result;
  selftests_dns_mock_state mock;
};

struct probe_setup {
  int levels = kAllLevels;
  int fail_first = 0, fail_always = 0, direct_ok = 0, direct_error = 0;
  int wait_result = 1;
  bool with_confirm = true;
};

probe_run run_probe(const probe_setup &p) {
  probe_run run;
  run.mock.fail_first = p.fail_first;
  run.mock.fail_always = p.fail_always;
  run.mock.direct_ok = p.direct_ok;
  run.mock.direct_error = p.direct_error;
  run.mock.wait_result = p.wait_result;
  run.rc = health_dns_runtime_probe_run(p.levels, &run.result, selftests_dns_probe_mock,
                                        p.with_confirm ? selftests_dns_direct_mock : nullptr, selftests_dns_wait_mock,
                                        &run.mock);
  return run;
}

bool probe_calls_are(const selftests_dns_mock_state &m, int bootstrap, int main, int dnsmasq) {
  return m.probe_calls[0] == bootstrap && m.probe_calls[1] == main && m.probe_calls[2] == dnsmasq;
}

// ---- A. backups and the engine's listener ----

void case_runtime_listener(selftest_cases &cases) {
  const bool ok = dns_is_runtime_listener("127.0.0.42", "53") == 1 && dns_is_runtime_listener("127.0.0.42", "") == 1 &&
                  dns_is_runtime_listener("127.0.0.42", nullptr) == 1 &&
                  dns_is_runtime_listener("127.0.0.42", "5353") == 0 &&
                  dns_is_runtime_listener("127.0.0.1", "5053") == 0 && dns_is_runtime_listener("8.8.8.8", "53") == 0;
  cases.check(ok, "dns-failsafe backup rejects Kestrelix runtime endpoint");
}

void case_dnsmasq_backup(selftest_cases &cases) {
  std::string plain = "127.0.0.42", with_port = "127.0.0.42#53", other_port = "127.0.0.42#5353";
  const bool ok = dns_replace_runtime_server(plain) == 1 && plain == "77.88.8.8" &&
                  dns_replace_runtime_server(with_port) == 1 && with_port == "77.88.8.8" &&
                  dns_replace_runtime_server(other_port) == 0 && other_port == "127.0.0.42#5353";
  cases.check(ok, "dnsmasq backup replaces Kestrelix runtime listener");
}

// ---- B. the runtime probe ----

void case_empty_masks(selftest_cases &cases) {
  dns_runtime_probe_result r;
  const bool bare = health_dns_runtime_probe_run(0, &r, nullptr, nullptr, nullptr, nullptr) == 1 && r.levels == 0 &&
                    r.attempts == 0;
  const probe_run none = run_probe({.levels = 0});
  selftests_dns_mock_state m;
  const bool no_record = health_dns_runtime_probe_run(kMain, nullptr, selftests_dns_probe_mock,
                                                      selftests_dns_direct_mock, selftests_dns_wait_mock, &m) == 1;
  cases.check(bare && none.rc == 1 && probe_calls_are(none.mock, 0, 0, 0) && no_record,
              "DNS health probe accepts empty masks and optional result");
}

void case_missing_hooks(selftest_cases &cases) {
  selftests_dns_mock_state m;
  dns_runtime_probe_result only_wait, only_probe;
  const int a = health_dns_runtime_probe_run(kMain, &only_wait, nullptr, nullptr, selftests_dns_wait_mock, &m);
  const int b = health_dns_runtime_probe_run(kMain, &only_probe, selftests_dns_probe_mock, nullptr, nullptr, &m);
  const bool ok = a == 0 && only_wait.failed_final == kMain && only_wait.attempts == 0 && b == 0 &&
                  only_probe.failed_final == kMain && only_probe.attempts == 0;
  cases.check(ok, "DNS health probe fails closed without required hooks");
}

void case_all_levels_first_attempt(selftest_cases &cases) {
  const probe_run r = run_probe({});
  const bool ok = r.rc == 1 && r.result.attempts == 1 && r.result.failed_first == 0 && r.result.failed_final == 0 &&
                  r.result.direct_ok == 0 && r.mock.wait_calls == 0 && probe_calls_are(r.mock, 1, 1, 1);
  cases.check(ok, "DNS health probe accepts all levels on first attempt");
}

void case_retry_failed_only(selftest_cases &cases) {
  const probe_run r = run_probe({.fail_first = kMain});
  const bool ok = r.rc == 1 && r.result.attempts == 2 && r.result.failed_first == kMain && r.result.failed_final == 0 &&
                  r.mock.wait_calls == 1 && probe_calls_are(r.mock, 1, 2, 1);
  cases.check(ok, "DNS health probe retries only failed levels");
}

void case_double_failure(selftest_cases &cases) {
  const probe_run r = run_probe({.fail_always = kDnsmasq});
  cases.check(r.rc == 0 && r.result.failed_final == kDnsmasq && r.mock.probe_calls[2] == 2,
              "DNS health probe confirms a double failure");
}

void case_runtime_only(selftest_cases &cases) {
  const probe_run r = run_probe({.levels = kMain, .fail_always = kMain, .with_confirm = false});
  const bool ok = r.rc == 0 && r.result.failed_final == kMain && r.result.direct_ok == 0 && r.mock.wait_calls == 1 &&
                  r.mock.probe_calls[1] == 2;
  cases.check(ok, "DNS health probe supports runtime-only checks without direct hook");
}

// Returns whether the case passed, for the follow-up case.
bool case_direct_upstream_suppresses(selftest_cases &cases, dns_runtime_probe_result &out) {
  const probe_run r = run_probe({.fail_always = kMain | kDnsmasq, .direct_ok = kMain});
  out = r.result;
  const bool ok = r.rc == 0 && r.result.failed_final == (kMain | kDnsmasq) && r.result.direct_ok == kMain &&
                  r.mock.direct_calls[1] == 1 && health_dns_probe_classify(&r.result).level == 3;
  return cases.check(ok, "Directly healthy upstream suppresses runtime-path DNS recovery");
}

void case_direct_exclusion(selftest_cases &cases, bool previous_passed, const dns_runtime_probe_result &r) {
  const bool ok = previous_passed || (r.failed_final & ~r.direct_ok) == kDnsmasq;
  cases.check(ok, "DNS health recovery excludes only direct-confirmed upstreams");
}

void case_direct_error(selftest_cases &cases) {
  const probe_run r = run_probe({.levels = kMain, .fail_always = kMain, .direct_error = kMain});
  const bool ok = r.rc == 0 && r.result.failed_final == kMain && r.result.direct_ok == 0 &&
                  r.mock.direct_calls[1] == 1 && health_dns_probe_classify(&r.result).level == 2;
  cases.check(ok, "Direct-only DNS failure cannot be classified as outbound");
}

void case_interrupted_wait(selftest_cases &cases) {
  const probe_run r = run_probe({.fail_first = kBootstrap, .wait_result = 0});
  const bool ok = r.rc == -1 && r.result.interrupted && r.result.attempts == 1 && r.mock.probe_calls[0] == 1;
  cases.check(ok, "DNS health probe exposes interrupted retry wait");
}

// ---- C. default pools ----

constexpr size_t kPoolBound = 40;

bool pool_is_bounded_and_complete(const char *type) {
  const size_t builtin = dns_builtin_server_count(type);
  if (builtin > kPoolBound) return false;
  std::vector<dns_candidate> collected(DNS_CANDIDATE_MAX);
  const size_t n = dns_candidates_collect(DNS_SOURCE_MAIN_RECOVERY, type, collected.data(), collected.size(), true);
  if (n > builtin) return false;
  for (size_t i = 0; i < builtin; ++i) {
    const char *server = dns_builtin_server_at(type, i);
    if (!server || !*server || dns_candidates_find(collected.data(), n, type, server) < 0) return false;
  }
  for (size_t k = 0; k < n; ++k) {
    bool known = false;
    for (size_t i = 0; i < builtin && !known; ++i)
      known = dns_candidate_matches(&collected[k], type, dns_builtin_server_at(type, i)) == 1;
    if (!known) return false;
  }
  return true;
}

void case_default_pools(selftest_cases &cases) {
  bool ok = dns_builtin_server_count("invalid") == 0 && dns_builtin_server_at("invalid", 0) == nullptr;
  for (const char *type : {"udp", "tcp", "doh", "dot", "doq", "h3"}) ok = ok && pool_is_bounded_and_complete(type);
  cases.check(ok, "DNS recovery uses the bounded default pools");
}

// ---- D. applied DNS hash ----

std::string dns_document(const char *main_host, const char *main_detour, bool with_main, bool bootstrap_full) {
  std::string servers;
  if (with_main)
    servers += std::string(R"({"tag":"dns-main","type":"https","server":")") + main_host +
               R"(","server_port":443,"path":"/dns-query","domain_resolver":"bootstrap-dns","detour":")" + main_detour +
               R"("},)";
  servers += bootstrap_full ? R"({"tag":"bootstrap-dns","type":"udp","server":"77.88.8.8","server_port":53,"detour":"section-b__section"})"
                            : R"({"tag":"bootstrap-dns","type":"udp","server":"77.88.8.8"})";
  return R"({"dns":{"servers":[)" + servers + "]}}";
}

// A private scratch directory under the environment's /tmp, removed with
// everything in it.
class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = env_path("/tmp") + "/kx-selftest-dns-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~scratch_dir() {
    if (!path_.empty()) fs_remove_tree(path_.c_str());
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  bool ok() const { return !path_.empty(); }
  // "<scratch>/<name>" with 10-dns.json holding the text; empty on failure.
  std::string config_dir(const char *name, const std::string &text) const {
    const std::string dir = path_ + "/" + name;
    if (mkdir(dir.c_str(), 0755) != 0) return {};
    if (file_write_atomic((dir + "/10-dns.json").c_str(), text, 0644) != 0) return {};
    return dir;
  }

 private:
  std::string path_;
};

void case_applied_hash(selftest_cases &cases) {
  scratch_dir scratch;
  const std::string a = scratch.config_dir("a", dns_document(kPublicDohHost, "section-a__section", true, true));
  const std::string b = scratch.config_dir("b", dns_document(kOtherDohHost, "section-a__section", true, true));
  const std::string c = scratch.config_dir("c", dns_document(kPublicDohHost, "section-c__section", true, true));
  const std::string d = scratch.config_dir("d", dns_document(kPublicDohHost, "", false, false));
  const char *label = "Applied DNS hash compares exact generated DNS config";
  if (!scratch.ok() || a.empty() || b.empty() || c.empty() || d.empty()) {
    cases.fail("%s", label);
    cases.detail("scratch configuration directories could not be written");
    return;
  }
  dns_applied_runtime applied;
  const bool read = dns_recovery_read_dns_runtime(a.c_str(), &applied) == 1;
  dns_recovery_cache_applied_runtime(&applied);
  const bool ok = read && dns_recovery_runtime_differs(a.c_str()) == 0 && dns_recovery_runtime_differs(b.c_str()) == 1 &&
                  dns_recovery_runtime_differs(c.c_str()) == 1 && dns_recovery_runtime_differs(d.c_str()) == 1;
  dns_recovery_cache_applied_runtime(nullptr);
  cases.check(ok, "%s", label);
}

// ---- F. the dns-main recovery cycle ----
//
// The selection runs on its self-test switches throughout: no listener is
// asked, nothing is written, and every cycle lives in a record of this case.

dns_candidate plain_candidate(const char *type, const char *server, uint32_t probe_port = 0) {
  dns_candidate c;
  dns_candidate_single(&c, 0, type, server);
  c.probe_port = probe_port;
  return c;
}

const char *builtin_udp(size_t index) { return dns_builtin_server_at("udp", index); }

// Sets the switches for the selections of one step; every step sets its own.
void set_switches(int reject_countdown, bool original_answers = false, const char *forced_doh = nullptr,
                  bool bootstrap_answers = false) {
  dns_main_selection_selftest s;
  s.reject_countdown = reject_countdown;
  s.original_answers = original_answers;
  s.forced_doh_server = forced_doh ? forced_doh : "";
  s.bootstrap_answers = bootstrap_answers;
  dns_recovery_main_selftest_set(s);
}

// The switches are gone when the case ends, however it ends.
class selection_switches_scope {
 public:
  selection_switches_scope() { set_switches(0); }
  ~selection_switches_scope() { dns_recovery_main_selftest_reset(); }
  selection_switches_scope(const selection_switches_scope &) = delete;
  selection_switches_scope &operator=(const selection_switches_scope &) = delete;
};

struct tried_entry {
  const char *type, *server;
};

// A cycle record as a stored one reads.
dns_main_cycle cycle_of(const char *original_type, const char *original_server, const char *dns_type,
                        const char *expected_server, int next_index, std::initializer_list<tried_entry> tried) {
  dns_main_cycle c;
  c.original_type = original_type;
  c.original_server = original_server;
  c.dns_type = dns_type;
  c.expected_server = expected_server;
  c.next_index = next_index;
  for (const tried_entry &t : tried) dns_recovery_cycle_add_tried(&c, t.type, t.server);
  return c;
}

enum cycle_flags { kNoFlag = 0, kPending = 1, kRestoring = 2, kExhausted = 4 };

int flags_of(const dns_main_cycle &c) {
  return (c.pending ? kPending : 0) | (c.restoring ? kRestoring : 0) | (c.exhausted ? kExhausted : 0);
}

// What one selection must give; a null type or server, or a negative next
// index, is not checked.
struct selection_expect {
  int rc, reason;
  const char *dns_type, *expected_server;
  int next_index;
  int flags;
  size_t tried;
};

// Runs the selection; "" when it gave what was expected, else what it gave.
std::string select_gives(dns_main_cycle &c, bool continue_cycle, const char *type, const char *server,
                         const selection_expect &want) {
  int reason = -1;
  const int rc = dns_recovery_main_select_candidate(&c, continue_cycle, type, server, &reason);
  const bool held = rc == want.rc && reason == want.reason && (!want.dns_type || c.dns_type == want.dns_type) &&
                    (!want.expected_server ||
                     dns_servers_equal(c.dns_type.c_str(), c.expected_server.c_str(), want.expected_server) == 1) &&
                    (want.next_index < 0 || c.next_index == want.next_index) && flags_of(c) == want.flags &&
                    c.tried.size() == want.tried;
  if (held) return "";
  char seen[512];
  snprintf(seen, sizeof seen, "rc=%d reason=%d type=%s expected=%s next=%d flags=%d tried=%zu", rc, reason,
           c.dns_type.c_str(), c.expected_server.c_str(), c.next_index, flags_of(c), c.tried.size());
  return seen;
}

std::string step_find_candidates() {
  const dns_candidate list[] = {plain_candidate("udp", "1.1.1.1"), plain_candidate("udp", "8.8.8.8")};
  const bool ok =
      dns_candidates_find(list, 2, "udp", "1.1.1.1:53") == 0 && dns_candidates_find(list, 2, "udp", "8.8.8.8") == 1 &&
      dns_candidates_find(list, 2, "tcp", "1.1.1.1") < 0 && dns_candidates_find(list, 2, "udp", "9.9.9.9") < 0;
  return ok ? "" : "dns_candidates_find";
}

std::string step_plain_alternate() {
  char alt[16];
  bool ok = dns_plain_alternate_type("udp", alt) == 1 && std::string(alt) == "tcp" &&
            dns_plain_alternate_type("tcp", alt) == 1 && std::string(alt) == "udp";
  for (const char *encrypted : {"doh", "dot", "doq", "h3"}) ok = ok && dns_plain_alternate_type(encrypted, alt) != 1;
  return ok ? "" : "dns_plain_alternate_type";
}

std::string step_missing_arguments() {
  dns_main_cycle c;
  int reason = 0;
  const bool ok = dns_recovery_main_select_candidate(nullptr, false, "udp", "8.8.8.8", &reason) == -1 &&
                  dns_recovery_main_select_candidate(&c, false, nullptr, "8.8.8.8", &reason) == -1 &&
                  dns_recovery_main_select_candidate(&c, false, "udp", nullptr, &reason) == -1 &&
                  dns_recovery_main_select_candidate(&c, false, "udp", "8.8.8.8", nullptr) == -1 && c.tried.empty();
  return ok ? "" : "a missing argument was not refused";
}

std::string step_tried_bound() {
  dns_main_cycle c;
  if (dns_recovery_cycle_add_tried(&c, "doh", "dns.example.com") != 1) return "first entry refused";
  for (size_t i = 1; i < DNS_MAIN_CYCLE_TRIED_MAX; ++i) {
    const std::string name = "dns" + std::to_string(i) + ".example.com";
    if (dns_recovery_cycle_add_tried(&c, "doh", name.c_str()) != 1) return "entry " + std::to_string(i) + " refused";
  }
  if (c.tried.size() != DNS_MAIN_CYCLE_TRIED_MAX) return "tried=" + std::to_string(c.tried.size());
  return dns_recovery_cycle_add_tried(&c, "doh", "dns-extra.example.com") == 0 ? "" : "a 162nd entry was taken";
}

// Steps 5 and 6: an encrypted candidate behind a plain original waits for the bootstrap.
std::string step_forced_candidate_without_bootstrap() {
  set_switches(0, false, kPublicDohHost, false);
  dns_main_cycle c;
  return select_gives(c, false, "udp", "8.8.8.8",
                      {4, DNS_MAIN_REASON_BOOTSTRAP_UNAVAILABLE, nullptr, nullptr, 0, kExhausted, 1});
}

std::string step_forced_candidate_with_bootstrap() {
  set_switches(0, false, kPublicDohHost, true);
  dns_main_cycle c;
  return select_gives(c, false, "udp", "8.8.8.8",
                      {1, DNS_MAIN_REASON_CANDIDATE, "doh", kPublicDohHost, 1, kPending, 2});
}

std::string step_two_rejected() {
  set_switches(2);
  dns_main_cycle c;
  return select_gives(c, false, "udp", "192.0.2.53",
                      {1, DNS_MAIN_REASON_CANDIDATE, "udp", builtin_udp(2), 3, kPending, 4});
}

std::string step_original_with_port() {
  set_switches(0);
  dns_main_cycle c;
  std::string wrong = select_gives(c, false, "udp", "8.8.8.8:53",
                                   {1, DNS_MAIN_REASON_CANDIDATE, "udp", builtin_udp(1), 2, kPending, 2});
  if (wrong.empty() && (c.original_server != "8.8.8.8:53" || c.original_type != "udp"))
    wrong = "original recorded as " + c.original_type + "/" + c.original_server;
  return wrong;
}

std::string step_continued_cycle() {
  set_switches(1);
  dns_main_cycle c = cycle_of("udp", "192.0.2.250", "udp", "223.5.5.5", 1, {{"udp", "192.0.2.250"}});
  return select_gives(c, true, "udp", "223.5.5.5:53",
                      {1, DNS_MAIN_REASON_CANDIDATE, "udp", builtin_udp(1), 2, kPending, 3});
}

std::string step_pending_cycle_moves_on() {
  set_switches(0);
  dns_main_cycle c =
      cycle_of("udp", "192.0.2.53", "udp", builtin_udp(0), 1, {{"udp", "192.0.2.53"}, {"udp", builtin_udp(0)}});
  c.pending = true;
  if (dns_recovery_cycle_state_for(c, "udp", builtin_udp(0)) != 1) return "state before the selection";
  return select_gives(c, true, "udp", builtin_udp(0),
                      {1, DNS_MAIN_REASON_CANDIDATE, "udp", builtin_udp(1), 2, kPending, 3});
}

std::string step_original_works() {
  set_switches(0, true);
  dns_main_cycle c;
  return select_gives(c, false, "doh", kPublicDohHost,
                      {3, DNS_MAIN_REASON_ORIGINAL_WORKS, nullptr, nullptr, -1, kNoFlag, 1});
}

std::string step_original_works_again() {
  set_switches(0, true);
  dns_main_cycle c = cycle_of("doh", kPublicDohHost, "dot", kOtherDohHost, 1, {{"dot", kOtherDohHost}});
  c.pending = true;
  return select_gives(c, true, "dot", kOtherDohHost,
                      {1, DNS_MAIN_REASON_RESTORE_ORIGINAL, "doh", kPublicDohHost, -1, kPending | kRestoring, 2});
}

// Every built-in udp server tried, the original (8.8.8.8) among them.
dns_main_cycle udp_cycle_used_up(const char *expected) {
  return cycle_of("udp", "8.8.8.8", "udp", expected, 3,
                  {{"udp", builtin_udp(0)}, {"udp", builtin_udp(1)}, {"udp", builtin_udp(2)}});
}

std::string step_candidates_used_up() {
  set_switches(0);
  dns_main_cycle c = udp_cycle_used_up("1.1.1.1");
  return select_gives(c, true, "udp", "1.1.1.1",
                      {1, DNS_MAIN_REASON_RESTORE_ORIGINAL, "udp", "8.8.8.8", 3, kPending | kRestoring, 3});
}

std::string step_original_already_expected() {
  set_switches(0);
  dns_main_cycle c = udp_cycle_used_up("8.8.8.8:53");
  std::string wrong =
      select_gives(c, true, "udp", "8.8.8.8:53", {2, DNS_MAIN_REASON_EXHAUSTED, "udp", nullptr, 3, kExhausted, 3});
  if (wrong.empty() && dns_recovery_cycle_state_for(c, "doh", "8.8.8.8") != 0) wrong = "state for doh/8.8.8.8";
  return wrong;
}

std::string step_restored_original_fails() {
  set_switches(0);
  dns_main_cycle c = udp_cycle_used_up("8.8.8.8");
  c.pending = c.restoring = true;
  if (dns_recovery_cycle_state_for(c, "udp", "8.8.8.8") != 1) return "state while the original is pending";
  c.pending = false;
  std::string wrong =
      select_gives(c, true, "udp", "8.8.8.8", {2, DNS_MAIN_REASON_ORIGINAL_FAILED, "udp", "8.8.8.8", 3, kExhausted, 3});
  if (!wrong.empty()) return wrong;
  if (dns_recovery_cycle_state_for(c, "udp", "8.8.8.8:53") != 2 ||
      dns_recovery_cycle_state_for(c, "udp", "1.1.1.1") != 0)
    return "state once exhausted";
  return select_gives(c, true, "udp", "8.8.8.8",
                      {2, DNS_MAIN_REASON_STILL_EXHAUSTED, "udp", "8.8.8.8", 3, kExhausted, 3});
}

std::string step_runtime_and_expectation() {
  dns_main_cycle c = cycle_of("udp", "8.8.8.8", "udp", "8.8.8.8", 0, {});
  dns_applied_runtime other, same;
  snprintf(other.main_type, sizeof other.main_type, "udp");
  snprintf(other.main_spec, sizeof other.main_spec, "1.1.1.1|53|");
  snprintf(same.main_type, sizeof same.main_type, "udp");
  snprintf(same.main_spec, sizeof same.main_spec, "8.8.8.8|53|");
  const bool ok =
      dns_recovery_cycle_matches_runtime(c, other) == 0 && dns_recovery_cycle_matches_runtime(c, same) == 1 &&
      dns_recovery_cycle_expects(c, "udp", "8.8.8.8:53") == 1 && dns_recovery_cycle_expects(c, "tcp", "8.8.8.8") == 0 &&
      dns_recovery_cycle_expects(c, "udp", "1.1.1.1") == 0;
  return ok ? "" : "runtime match or expectation";
}

std::string step_reopen() {
  dns_main_cycle c = cycle_of("udp", "8.8.8.8", "udp", "8.8.8.8", 7, {{"udp", "8.8.8.8"}});
  c.exhausted = true;
  if (dns_recovery_cycle_reopen(&c, "udp", "8.8.8.8") != 1) return "reopen refused";
  if (c.next_index != 0 || !c.tried.empty() || flags_of(c) != kNoFlag || c.expected_server != "8.8.8.8")
    return "reopened cycle not fresh";
  return dns_recovery_cycle_reopen(&c, "udp", "8.8.8.8") == 0 ? "" : "a second reopen succeeded";
}

void case_recovery_cycle(selftest_cases &cases) {
  std::string (*const steps[])() = {
      step_find_candidates,
      step_plain_alternate,
      step_missing_arguments,
      step_tried_bound,
      step_forced_candidate_without_bootstrap,
      step_forced_candidate_with_bootstrap,
      step_two_rejected,
      step_original_with_port,
      step_continued_cycle,
      step_pending_cycle_moves_on,
      step_original_works,
      step_original_works_again,
      step_candidates_used_up,
      step_original_already_expected,
      step_restored_original_fails,
      step_runtime_and_expectation,
      step_reopen,
  };
  std::vector<std::string> wrong;
  {
    const selection_switches_scope on;
    for (size_t i = 0; i < std::size(steps); ++i)
      if (std::string seen = steps[i](); !seen.empty()) wrong.push_back("step " + std::to_string(i + 1) + ": " + seen);
  }
  if (!cases.check(wrong.empty(), "dns-main recovery phase transitions preserve runtime before cutover"))
    for (const std::string &w : wrong) cases.detail("%s", w.c_str());
}

// ---- G. cold-start candidates ----

struct selftests_candidate_probe_state {
  int answering_port = -1;
  int start_calls = 0, stop_calls = 0, probe_calls = 0;
  size_t start_count = 0;
  std::string start_type, start_server;
  std::vector<int> probed_ports;
};

int selftests_candidate_start_mock(void *ctx, const char *type, const char *server, const dns_candidate *, size_t count) {
  auto *s = static_cast<selftests_candidate_probe_state *>(ctx);
  ++s->start_calls;
  s->start_count = count;
  s->start_type = type ? type : "";
  s->start_server = server ? server : "";
  return 0;
}

int selftests_candidate_probe_mock(void *ctx, int port) {
  auto *s = static_cast<selftests_candidate_probe_state *>(ctx);
  if (s->probed_ports.size() < 8) s->probed_ports.push_back(port);
  ++s->probe_calls;
  return port == s->answering_port ? 1 : 0;
}

void selftests_candidate_stop_mock(void *ctx) { ++static_cast<selftests_candidate_probe_state *>(ctx)->stop_calls; }

struct candidate_probe_outcome {
  int rc = 0;
  int checked = 0;
  char type[16] = "";
  char server[256] = "";
  selftests_candidate_probe_state state;
};

candidate_probe_outcome probe_candidates(int answering_port, const char *type, const char *server) {
  const dns_candidate candidates[] = {plain_candidate("udp", "8.8.8.8", 11000), plain_candidate("tcp", "1.1.1.1", 11001)};
  candidate_probe_outcome out;
  out.state.answering_port = answering_port;
  const dns_candidate_probe_ops ops{selftests_candidate_start_mock, selftests_candidate_probe_mock,
                                    selftests_candidate_stop_mock, &out.state};
  out.rc = dns_bootstrap_candidates_probe(type, server, candidates, 2, out.type, out.server, sizeof out.server,
                                          &out.checked, ops);
  return out;
}

void case_cold_start_candidates(selftest_cases &cases) {
  const std::vector<int> order = {53, 54, 11000, 11001};
  const candidate_probe_outcome found = probe_candidates(11001, "udp", "192.0.2.53");
  const bool first = found.rc == 1 && found.state.start_calls == 1 && found.state.start_count == 2 &&
                     found.state.start_type == "udp" && found.state.start_server == "192.0.2.53" &&
                     found.state.stop_calls == 1 && found.state.probed_ports == order && found.checked == 4 &&
                     std::string(found.type) == "tcp" && std::string(found.server) == "1.1.1.1";
  const candidate_probe_outcome none = probe_candidates(-1, "tcp", "192.0.2.54");
  const bool second = none.rc == 0 && none.state.start_calls == 1 && none.state.stop_calls == 1 &&
                      none.state.probed_ports == order && none.checked == 4 && none.type[0] == '\0' &&
                      none.server[0] == '\0';
  if (!cases.check(first && second, "Cold-start plain DNS candidates share one probe lifecycle"))
    cases.detail("answering candidate=%d no candidate=%d", first, second);
}

// ---- H. applied DNS runtime parser ----

struct runtime_parse_row {
  const char *document;
  const char *type, *spec, *main_detour, *bootstrap_detour;
  int transport_class;  // 1 encrypted, 2 plain
};

const runtime_parse_row kRuntimeParseRows[] = {
    {R"({"dns":{"servers":[{"tag":"dns-main","type":"https","server":"dns.google","server_port":8443,"path":"/custom","detour":"main-proxy"},{"tag":"bootstrap-dns","type":"udp","server":"77.88.8.8","server_port":5353,"detour":"bootstrap-proxy"}]}})",
     "doh", "dns.google|8443|/custom", "main-proxy", "bootstrap-proxy", 1},
    {R"({"dns":{"servers":[{"tag":"dns-main","type":"tls","server":"dns.example.com","detour":"direct-out"},{"tag":"bootstrap-dns","type":"udp","server":"1.1.1.1","detour":"direct-out"}]}})",
     "dot", "dns.example.com|853|", "", "", 1},
    {R"({"dns":{"servers":[{"tag":"dns-main","type":"quic","server":"dns.example.com"},{"tag":"bootstrap-dns","type":"udp","server":"9.9.9.9"}]}})",
     "doq", "dns.example.com|853|", "", "", 1},
    {R"({"dns":{"servers":[{"tag":"dns-main","type":"h3","server":"dns.example.com","path":"/dns-query"},{"tag":"bootstrap-dns","type":"udp","server":"8.8.8.8"}]}})",
     "h3", "dns.example.com|443|/dns-query", "", "", 1},
    {R"({"dns":{"servers":[{"tag":"dns-main","type":"tcp","server":"192.0.2.53","server_port":5300}]}})", "tcp",
     "192.0.2.53|5300|", "", "", 2},
    {R"({"dns":{"servers":[{"tag":"dns-main","type":"udp","server":"192.0.2.54","server_port":0}]}})", "udp",
     "192.0.2.54|53|", "", "", 2},
};

const char *const kRuntimeRejectRows[] = {
    "{}",
    R"({"dns":{"servers":{}}})",
    R"({"dns":{"servers":[{"tag":"other","type":"udp","server":"192.0.2.53"}]}})",
    R"({"dns":{"servers":[{"tag":"dns-main","type":"unknown","server":"192.0.2.53"}]}})",
    R"({"dns":{"servers":[{"tag":"dns-main","type":"udp","server":""}]}})",
    R"({"dns":{"servers":[{"tag":"dns-main","type":"https","server":"dns.google"}]}})",
};

void case_runtime_parser(selftest_cases &cases) {
  const char *label = "Applied DNS runtime parser validates supported and malformed snapshots";
  dns_applied_runtime scratch;
  bool ok = dns_recovery_parse_dns_runtime(nullptr, &scratch) == 0;
  std::vector<std::string> wrong;
  for (const auto &row : kRuntimeParseRows) {
    json_ptr doc = json_parse_strict(row.document);
    dns_applied_runtime r;
    const bool parsed = doc && dns_recovery_parse_dns_runtime(doc.get(), &r) == 1;
    const int kind = dns_type_is_plain(r.main_type) ? 2 : 1;
    if (!parsed || std::string(r.main_type) != row.type || std::string(r.main_spec) != row.spec ||
        std::string(r.main_detour) != row.main_detour || std::string(r.bootstrap_detour) != row.bootstrap_detour ||
        kind != row.transport_class)
      wrong.push_back(std::string("accept ") + row.type + ": type=" + r.main_type + " spec=" + r.main_spec +
                      " main_detour=" + r.main_detour + " bootstrap_detour=" + r.bootstrap_detour);
  }
  for (const char *text : kRuntimeRejectRows) {
    json_ptr doc = json_parse_strict(text);
    dns_applied_runtime r;
    if (!doc || dns_recovery_parse_dns_runtime(doc.get(), &r) != 0) wrong.push_back(std::string("reject ") + text);
  }
  ok = ok && wrong.empty();
  if (!cases.check(ok, "%s", label))
    for (const auto &w : wrong) cases.detail("%s", w.c_str());
}

// ---- I. default server ----

void case_default_server(selftest_cases &cases) {
  const char *encrypted = dns_default_server("doh");
  bool ok = std::string(dns_default_server("udp")) == "8.8.8.8" && std::string(dns_default_server("tcp")) == "8.8.8.8" &&
            encrypted && std::string(encrypted) != "8.8.8.8";
  for (const char *type : {"dot", "doq", "h3", static_cast<const char *>(nullptr), "invalid"})
    ok = ok && std::string(dns_default_server(type)) == encrypted;
  cases.check(ok, "DNS default server follows plain/encrypted protocol class");
}

// ---- K. the DNS runtime hash's settings ----

const settings_option_ref kDnsRuntimeHashOptions[] = {
    {"engine", "dns_server"},
    {"engine", "dns_runtime_fallback_enabled"},
    {"engine", "dns_runtime_fallback_strategy"},
    {"engine", "dns_runtime_fallback_timeout"},
    {"engine", "dns_runtime_fallback_candidates_enabled"},
    {"engine", "dns_runtime_fallback_doh_servers"},
    {"engine", "dns_runtime_fallback_dot_servers"},
    {"engine", "dns_runtime_fallback_doq_servers"},
    {"engine", "dns_runtime_fallback_h3_servers"},
    {"engine", "bootstrap_dns_type"},
    {"engine", "bootstrap_dns_server"},
    {"settings", "dns_recovery_enabled"},
    {"settings", "dns_recovery_main_candidates_enabled"},
    {"settings", "dns_recovery_main_doh_servers"},
    {"settings", "dns_recovery_main_dot_servers"},
    {"settings", "dns_recovery_main_doq_servers"},
    {"settings", "dns_recovery_main_h3_servers"},
    {"settings", "dns_recovery_bootstrap_candidates_enabled"},
    {"settings", "dns_recovery_bootstrap_udp_servers"},
    {"settings", "dns_recovery_bootstrap_tcp_servers"},
    {"settings", "dns_recovery_bootstrap_doh_servers"},
    {"settings", "dns_recovery_bootstrap_dot_servers"},
    {"settings", "dns_recovery_bootstrap_doq_servers"},
    {"settings", "dns_recovery_bootstrap_h3_servers"},
};

void case_runtime_hash_settings(selftest_cases &cases) {
  const auto listed = settings_dns_runtime_options();
  bool ok = listed.size() == std::size(kDnsRuntimeHashOptions);
  size_t first_wrong = 0;
  for (size_t i = 0; ok && i < listed.size(); ++i) {
    ok = std::string(listed[i].section) == kDnsRuntimeHashOptions[i].section &&
         std::string(listed[i].option) == kDnsRuntimeHashOptions[i].option;
    first_wrong = i;
  }
  if (!cases.check(ok, "DNS runtime hash covers candidate topology settings"))
    cases.detail("listed=%zu expected=%zu first mismatch at %zu", listed.size(), std::size(kDnsRuntimeHashOptions),
                 first_wrong);
}

// ---- M. missing-list recovery ----

void case_missing_list_once(selftest_cases &cases) {
  std::atomic<uint64_t> cell{0};
  bool ok = atomic_store_if_changed(cell, 11) == 1 && atomic_store_if_changed(cell, 11) == 0 &&
            atomic_store_if_changed(cell, 12) == 1 && atomic_store_if_changed(cell, 12) == 0;
  cell.store(0);
  ok = ok && atomic_store_if_changed(cell, 12) == 1;
  cases.check(ok, "Missing-list recovery queues once per incident fingerprint");
}

// ---- P. classification and dispatch ----

dns_runtime_probe_result failed_result(int failed_final, int direct_ok = 0, bool interrupted = false) {
  dns_runtime_probe_result r;
  r.levels = kAllLevels;
  r.failed_final = failed_final;
  r.direct_ok = direct_ok;
  r.interrupted = interrupted;
  return r;
}

void case_classification(selftest_cases &cases) {
  const dns_runtime_probe_result all = failed_result(kAllLevels);
  const dns_runtime_probe_result main_works_directly = failed_result(kMain | kDnsmasq, kMain);
  const dns_runtime_probe_result dnsmasq_only = failed_result(kDnsmasq);
  const dns_runtime_probe_result main_failed = failed_result(kAllLevels, kBootstrap);
  cases.check(health_dns_probe_classify(&all).level == 1, "DNS health classification prioritizes bootstrap");
  cases.check(health_dns_probe_classify(&dnsmasq_only).level == 4, "DNS health classification isolates dnsmasq recovery");
  cases.check(health_dns_probe_classify(&main_failed).level == 2, "Failed direct dns-main still selects main recovery");
  // dns-main before dnsmasq: a broken dns-main with a broken dnsmasq is a
  // dns-main problem; an upstream that answers directly is neither.
  const dns_runtime_probe_result main_and_dnsmasq = failed_result(kMain | kDnsmasq);
  cases.check(health_dns_probe_classify(&main_and_dnsmasq).level == 2 &&
                  health_dns_probe_classify(&main_works_directly).level == 3,
              "DNS health classification prioritizes dns-main over dnsmasq");
}

struct dispatch_row {
  const char *label;
  dns_runtime_probe_result result;
  uint32_t causes;    // what the daemon hands the reload to repair
  const char *text;   // the health result's DNS text
};

// The daemon's own dispatch of a failed probe, with recovery on whatever
// this router's setting: what it marks for the reload to repair.
void case_dispatch(selftest_cases &cases) {
  const selftests_scratch_runtime_state state;
  const dispatch_row rows[] = {
      {"Confirmed dns-main failure dispatches main recovery once", failed_result(kMain | kDnsmasq),
       kMain | kDnsmasq, "fail (dns-main)"},
      {"Confirmed bootstrap failure dispatches bootstrap recovery once", failed_result(kAllLevels), kAllLevels,
       "fail (bootstrap)"},
      {"Confirmed dnsmasq failure dispatches dnsmasq recovery once", failed_result(kDnsmasq), kDnsmasq,
       "fail (dnsmasq)"},
      {"Outbound-only DNS failure dispatches no DNS recovery", failed_result(kAllLevels, kBootstrap | kMain), 0,
       "fail (outbound)"},
      {"Interrupted DNS probe cannot dispatch recovery", failed_result(kMain, 0, true), 0, ""},
      {"Empty DNS result cannot classify or dispatch recovery", dns_runtime_probe_result{}, 0, ""},
  };
  for (const dispatch_row &row : rows) {
    health_results r;
    r.dns_text.clear();
    const uint32_t causes = state.ok() ? health_dns_failure_dispatch(&r, row.result, true) : ~0u;
    const bool marked = r.dns_recovery_required == (row.causes != 0 ? 1 : 0) && r.dns_recovery_causes == row.causes;
    if (!cases.check(causes == row.causes && marked && r.dns_text == row.text, "%s", row.label))
      cases.detail("causes=0x%x required=%d text=%s", causes, r.dns_recovery_required, r.dns_text.c_str());
  }
  const dns_runtime_probe_result zero;
  cases.expect(health_dns_probe_classify(nullptr).level == 0 && health_dns_probe_classify(&zero).level == 0,
               "Empty DNS result cannot classify");
}

// Behaviours of the retry scheduling and start-up paths that this group
// cannot reach with fixed inputs: they are covered by the daemon's own
// tests, and shown here as skipped rather than passed.
constexpr const char *kUncheckedHere[] = {
    "DNS health recovery preserves dependent failed levels",
    "Bootstrap-only success cannot confirm dns-main",
    "Successful dns-main remains valid when only dnsmasq fails",
    "Failed dns-main cannot finalize recovery",
    "Active-runtime DNS retry uses the common five-minute interval and respects runtime gates",
    "Deferred DNS retry prioritizes bootstrap before dns-main",
    "Persisted DNS retry resumes slowly without delaying startup recovery",
    "Startup retry queues config reload without auto-install",
    "DNS startup probe covers marker-free cold start without leaking into suppressed paths",
    "DNS recovery timer stays dormant without markers and retries only while busy",
    "Deferred DNS verification keeps an event-driven backoff",
    "Disabled temporary DNS override forces a UCI-backed reload",
    "dns-main background retry requires marker, exhausted state and matching UCI",
    "Bootstrap DNS retry requires matching persisted settings",
    "dns-main retry preserves unreadable state but discards stale state",
};

// ---- O. the verification request under an invalid configuration ----

bool verification_request_pending() {
  return runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) == 1;
}

bool config_invalid_marked() { return runtime_state_get_marker(RUNTIME_MARKER_CONFIG_INVALID) > 0; }

bool verification_consumption_holds(std::string &step) {
  runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, true);
  if (health_consume_dns_verification_marker() || !verification_request_pending())
    return step = "a request without an invalid configuration", false;
  runtime_state_set_marker(RUNTIME_MARKER_CONFIG_INVALID, "1");
  if (!health_consume_dns_verification_marker() || verification_request_pending() || !config_invalid_marked())
    return step = "a request under an invalid configuration", false;
  if (health_consume_dns_verification_marker()) return step = "a second call", false;
  return true;
}

void case_verification_under_invalid_config(selftest_cases &cases) {
  // The markers live in the runtime state: a scratch document keeps the
  // router's own untouched.
  const selftests_scratch_runtime_state state;
  std::string step;
  if (!cases.check(state.ok() && verification_consumption_holds(step),
                   "config_invalid consumes only the tentative DNS verification marker"))
    cases.detail("step: %s", state.ok() ? step.c_str() : "scratch runtime state");
}

}  // namespace

int selftests_dns_health_probe() {
  selftest_cases cases;
  case_runtime_listener(cases);
  case_dnsmasq_backup(cases);
  case_empty_masks(cases);
  case_missing_hooks(cases);
  case_all_levels_first_attempt(cases);
  case_retry_failed_only(cases);
  case_double_failure(cases);
  case_runtime_only(cases);
  dns_runtime_probe_result direct_result;
  const bool direct_passed = case_direct_upstream_suppresses(cases, direct_result);
  case_direct_exclusion(cases, direct_passed, direct_result);
  case_direct_error(cases);
  case_interrupted_wait(cases);
  case_default_pools(cases);
  case_applied_hash(cases);
  case_recovery_cycle(cases);
  case_cold_start_candidates(cases);
  case_runtime_parser(cases);
  case_default_server(cases);
  case_runtime_hash_settings(cases);
  case_missing_list_once(cases);
  case_classification(cases);
  case_dispatch(cases);
  case_verification_under_invalid_config(cases);
  for (const char *label : kUncheckedHere) cases.skip("%s", label);
  return cases.summary("dns_health_probe");
}
