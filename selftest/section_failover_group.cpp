// The section_failover group: section failover end to end without a running
// engine. The Clash operations of the URL-test refresh are recording
// doubles that count their calls and never sleep; the monitor's state,
// schedules and parallel probes run for real.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/failover_validation.h"
#include "config/section_pools.h"
#include "config/section_utils.h"
#include "config/status_cache.h"
#include "core/runtime_state.h"
#include "engine/runtime_probes.h"
#include "health/clash_api.h"
#include "health/failover.h"
#include "health/failover_monitor.h"
#include "health/failover_state.h"
#include "health/urltest_refresh.h"
#include "selftest/case_report.h"
#include "selftest/json_assertions.h"
#include "selftest/scratch_runtime_state.h"
#include "selftest/section_fixtures.h"
#include "selftest/selftest_groups.h"
#include "proxy/link_parser.h"
#include "singbox/bootstrap_outbounds.h"
#include "singbox/section_build.h"
#include "singbox/section_groups.h"

namespace {

constexpr const char *kTestUrl = "https://probe.example.com/generate_204";
constexpr size_t kMockNameMax = 191;

// The recording state of the Clash operations doubles.
struct selftests_clash_mock_state {
  std::string main_tag, main_now, auto_now;
  size_t member_count = 0;
  int first_delay = -1, second_delay = -1;
  int proxy_info_calls = 0, proxy_delay_calls = 0, group_delay_calls = 0, sleep_calls = 0;
  int64_t slept_ms = 0;
  int delay_timeouts[2] = {0, 0};
  std::string delay_names[2];
  int group_timeout = 0;
  std::string group_name;
  bool group_with_member = false, group_fails = false, sleep_cancels = false, cancelled = false;
  bool lease_in_flight_during_group = false;
};

json_ptr selftests_failover_get_proxy_info_mock(const char *name, void *user) {
  auto *state = static_cast<selftests_clash_mock_state *>(user);
  if (!state || !name) return nullptr;
  ++state->proxy_info_calls;
  json_ptr answer(json_object_new_object());
  if (state->main_tag == name) {
    json_object_object_add(answer.get(), "now", json_object_new_string(state->main_now.c_str()));
    return answer;
  }
  if (state->main_tag + URLTEST_GROUP_SUFFIX != name) return nullptr;
  json_object_object_add(answer.get(), "now", json_object_new_string(state->auto_now.c_str()));
  if (state->member_count > 0) {
    json_object *all = json_object_new_array();
    for (size_t i = 0; i < state->member_count; ++i) {
      char member[48];
      std::snprintf(member, sizeof member, "selftest-member-%zu", i);
      json_object_array_add(all, json_object_new_string(member));
    }
    json_object_object_add(answer.get(), "all", all);
  }
  return answer;
}

int selftests_failover_proxy_delay_mock(const char *name, const char *, int timeout_ms, void *user) {
  auto *state = static_cast<selftests_clash_mock_state *>(user);
  if (!state || !name) return -1;
  const int call = state->proxy_delay_calls++;
  if (call > 1) return -1;
  state->delay_names[call] = std::string(name).substr(0, kMockNameMax);
  state->delay_timeouts[call] = timeout_ms;
  return call == 0 ? state->first_delay : state->second_delay;
}

json_ptr selftests_failover_group_delay_mock(const char *group, int timeout_ms, const char *, bool (*)(void *), void *,
                                             void *user) {
  auto *state = static_cast<selftests_clash_mock_state *>(user);
  if (!state) return nullptr;
  ++state->group_delay_calls;
  state->group_timeout = timeout_ms;
  state->group_name = std::string(group ? group : "").substr(0, kMockNameMax);
  state->lease_in_flight_during_group = urltest_refresh_in_flight() == 1;
  if (state->group_fails) return nullptr;
  json_ptr answer(json_object_new_object());
  if (state->group_with_member) json_object_object_add(answer.get(), "selftest-member-a", json_object_new_int(42));
  return answer;
}

void selftests_failover_sleep_mock(int ms, void *user) {
  auto *state = static_cast<selftests_clash_mock_state *>(user);
  if (!state) return;
  ++state->sleep_calls;
  state->slept_ms += ms;
  if (state->sleep_cancels) state->cancelled = true;
}

bool selftests_failover_cancel_mock(void *user) {
  auto *state = static_cast<selftests_clash_mock_state *>(user);
  return state && state->cancelled;
}

failover_clash_ops mock_ops(selftests_clash_mock_state *state) {
  failover_clash_ops ops;
  ops.get_proxy_info = selftests_failover_get_proxy_info_mock;
  ops.test_proxy_delay = selftests_failover_proxy_delay_mock;
  ops.test_group_delay = selftests_failover_group_delay_mock;
  ops.sleep_ms = selftests_failover_sleep_mock;
  ops.user = state;
  return ops;
}

// ---- case 2: the URL-test refresh before the reserve ----

struct refresh_outcome {
  int result = 0;
  int delay = 0;
};

selftests_clash_mock_state refresh_state(size_t members, int first, int second) {
  selftests_clash_mock_state s;
  s.main_tag = "selftest__main";
  s.main_now = "selftest__main__auto";
  s.auto_now = "selftest-member-a";
  s.member_count = members;
  s.first_delay = first;
  s.second_delay = second;
  return s;
}

refresh_outcome run_refresh(selftests_clash_mock_state &state, bool with_cancel) {
  failover_cancel_ctx cancel;
  if (with_cancel) {
    cancel.is_cancelled = selftests_failover_cancel_mock;
    cancel.arg = &state;
  }
  refresh_outcome out;
  out.result = failover_refresh_urltest_before_reserve(state.main_tag.c_str(), kTestUrl, with_cancel ? &cancel : nullptr,
                                                       mock_ops(&state), &out.delay);
  return out;
}

bool group_test_is(const selftests_clash_mock_state &s, int timeout_ms) {
  return s.group_delay_calls == 1 && s.group_name == "selftest__main__auto" && s.group_timeout == timeout_ms &&
         s.lease_in_flight_during_group;
}

bool refresh_path_and_leases() {
  const std::string escaped = "/group/selftest__auto/delay?url=https%3A%2F%2Fprobe.example.com%2Fgenerate_204";
  if (clash_api_group_delay_path("selftest__auto", kTestUrl, 5000) != escaped + "&timeout=5000") return false;
  const int64_t a = urltest_refresh_lease_acquire(1000), b = urltest_refresh_lease_acquire(1000);
  const bool held = a > 0 && b > 0 && a != b && urltest_refresh_in_flight() == 1;
  urltest_refresh_lease_release(a);
  urltest_refresh_lease_release(b);
  return held && urltest_refresh_in_flight() == 0;
}

bool refresh_alive_after_group_test() {
  urltest_set_extra_timeout_ms(0);
  selftests_clash_mock_state s = refresh_state(10, -1, 42);
  s.group_with_member = true;
  refresh_outcome r = run_refresh(s, false);
  return r.result == URLTEST_REFRESH_MAIN_ALIVE && r.delay == 42 && s.proxy_info_calls == 2 &&
         s.proxy_delay_calls == 2 && s.delay_timeouts[0] == 5000 && s.delay_timeouts[1] == 5000 &&
         s.delay_names[1] == "selftest__main" && group_test_is(s, 18000) && s.sleep_calls == 0 &&
         urltest_refresh_in_flight() == 0;
}

bool refresh_waits_out_an_inflight_test() {
  selftests_clash_mock_state s = refresh_state(11, -1, -1);
  refresh_outcome r = run_refresh(s, false);
  const int64_t expected_sleeps = (s.slept_ms + URLTEST_WAIT_SLICE_MS - 1) / URLTEST_WAIT_SLICE_MS;
  return r.result == URLTEST_REFRESH_MAIN_DEAD && r.delay == -1 && s.proxy_info_calls == 2 &&
         s.proxy_delay_calls == 2 && s.delay_timeouts[0] == 5000 && s.delay_timeouts[1] == 5000 &&
         group_test_is(s, 36000) && s.slept_ms >= 35000 && s.slept_ms <= 36000 && s.sleep_calls == expected_sleeps &&
         urltest_refresh_in_flight() == 0;
}

bool refresh_budget_with_extra_timeout() {
  urltest_set_extra_timeout_ms(60000);
  selftests_clash_mock_state s = refresh_state(100, -1, -1);
  s.group_fails = true;
  refresh_outcome r = run_refresh(s, false);
  urltest_set_extra_timeout_ms(0);
  return r.result == URLTEST_REFRESH_MAIN_DEAD && s.proxy_delay_calls == 2 && group_test_is(s, 240000) &&
         s.sleep_calls == 0;
}

bool refresh_not_applicable_without_group() {
  selftests_clash_mock_state s = refresh_state(0, -1, -1);
  s.main_now = "selftest-member-a";
  refresh_outcome r = run_refresh(s, false);
  return r.result == URLTEST_REFRESH_NOT_APPLICABLE && r.delay == -1 && s.proxy_info_calls == 1 &&
         s.proxy_delay_calls == 0 && s.group_delay_calls == 0 && s.sleep_calls == 0;
}

bool refresh_cancelled_while_waiting() {
  selftests_clash_mock_state s = refresh_state(100, -1, -1);
  s.sleep_cancels = true;
  refresh_outcome r = run_refresh(s, true);
  return r.result == URLTEST_REFRESH_CANCELLED && r.delay == -1 && s.proxy_delay_calls == 1 &&
         s.delay_timeouts[0] == 5000 && group_test_is(s, 180000) && s.sleep_calls == 1 &&
         s.slept_ms == URLTEST_WAIT_SLICE_MS && urltest_refresh_in_flight() == 0;
}

bool refresh_before_reserve() {
  const int saved = urltest_extra_timeout_ms();
  const bool ok = refresh_path_and_leases() && refresh_alive_after_group_test() &&
                  refresh_waits_out_an_inflight_test() && refresh_budget_with_extra_timeout() &&
                  refresh_not_applicable_without_group() && refresh_cancelled_while_waiting();
  urltest_set_extra_timeout_ms(saved);
  return ok;
}

// ---- case 1 and 3: pre-check policy and counted sections ----

bool precheck_policy() {
  section_record_ptr s = selftest_section_new("precheck");
  s->failover_enabled = true;
  s->failover_type = "proxy";
  s->failover_proxy_type = "url";
  s->failover_precheck_backup = true;
  section_build b;
  section_build_start(b, *s);
  const bool url = section_failover_precheck_enabled(s.get(), b) == 1;
  s->failover_proxy_type = "subscription";
  return url && section_failover_precheck_enabled(s.get(), b) == 0;
}

bool counts_applied_runtimes() {
  json_ptr status(json_tokener_parse(
      R"({"failover":{"failover_runtime_configured":true},)"
      R"("fallback":{"urltest_fallback_runtime_configured":true},)"
      R"("plain":{"failover_runtime_configured":false}})"));
  return status && failover_count_runtime_sections(status.get()) == 2;
}

// ---- case 4: interval, schedule, backup delay, parallel probes ----

struct selftests_parallel_probe_state {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, highest = 0, completed = 0;
};
selftests_parallel_probe_state *g_probe_state = nullptr;

// Raises the running count and waits (bounded) until a second probe runs
// beside it, so parallelism is seen without relying on a fixed sleep.
int selftests_failover_parallel_probe_mock(const char *, json_object *, failover_cancel_ctx *) {
  selftests_parallel_probe_state &s = *g_probe_state;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.highest = std::max(s.highest, ++s.running);
  s.changed.notify_all();
  s.changed.wait_for(lock, std::chrono::seconds(5), [&s] { return s.highest >= 2; });
  --s.running;
  ++s.completed;
  return 0;
}

bool interval_policy() {
  json_ptr empty(json_object_new_object());
  json_ptr thirty(json_tokener_parse(R"({"failover_runtime_check_interval":30,"failover_runtime_precheck_backup":true})"));
  json_ptr too_long(json_tokener_parse(R"({"failover_runtime_check_interval":301})"));
  return failover_runtime_check_interval_ms(empty.get()) == 5000 &&
         !failover_runtime_precheck_backup_enabled(empty.get()) &&
         failover_runtime_check_interval_ms(thirty.get()) == 30000 &&
         failover_runtime_precheck_backup_enabled(thirty.get()) &&
         failover_runtime_check_interval_ms(too_long.get()) == 5000;
}

bool schedule_policy() {
  failover_state_clear();
  const char *name = "policy-selftest";
  bool ok = failover_section_check_due(name, 1000) && failover_section_check_due(name, 1001);
  failover_section_schedule_next(name, 30000, 1000);
  ok = ok && !failover_section_check_due(name, 30999) && failover_section_check_due(name, 31000);
  auto delay_shown = [name](int32_t delay) {
    failover_section_set_backup_delay(name, delay);
    json_ptr state = failover_state_to_json();
    return selftest_json_member_int_equals(selftest_json_member(state.get(), name), "failover_backup_delay_ms", delay);
  };
  ok = ok && delay_shown(123) && delay_shown(-1);
  failover_state_clear();
  return ok;
}

bool parallel_probes() {
  selftests_parallel_probe_state state;
  g_probe_state = &state;
  std::vector<std::string> names;
  for (size_t i = 0; i < 8; ++i) names.push_back("policy-parallel-" + std::to_string(i));
  std::vector<failover_probe_item> items(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    items[i].section = names[i].c_str();
    items[i].interval_ms = 5000;
    items[i].check = selftests_failover_parallel_probe_mock;
  }
  const int rc = failover_run_probes(items, nullptr, nullptr);
  g_probe_state = nullptr;
  return rc == 0 && state.completed == 8 && state.highest <= 4 && state.highest >= 2;
}

// ---- case 7 and 8: member order and selector restore ----

bool member_order() {
  json_ptr members = selftest_string_array({"first", "second", "third"});
  bool found = false;
  json_ptr ordered = singbox_sections_order_members(members.get(), "second", &found);
  const bool preferred = found && ordered && json_object_array_length(ordered.get()) == 3 &&
                         selftest_json_has_string(json_object_array_get_idx(ordered.get(), 0), "second") &&
                         selftest_json_has_string(json_object_array_get_idx(ordered.get(), 1), "first") &&
                         selftest_json_has_string(json_object_array_get_idx(ordered.get(), 2), "third");
  bool missing_found = true;
  json_ptr unchanged = singbox_sections_order_members(members.get(), "missing", &missing_found);
  return preferred && !missing_found && unchanged &&
         selftest_json_has_string(json_object_array_get_idx(unchanged.get(), 0), "first");
}

const char *selector_default(bool restore) {
  static std::string seen;
  json_ptr doc = sing_box_config_init();
  section_record_ptr section = selftest_section_new("selector-policy-selftest");
  json_ptr members = selftest_string_array({"first", "second", "third"});
  if (!doc || singbox_sections_add_urltest_group(doc.get(), section.get(), "selector-policy-selftest", members.get(),
                                                 kTestUrl, "3m", 50, restore) != 0)
    return nullptr;
  json_object *selector = sing_box_cm_get_outbound(doc.get(), "selector-policy-selftest");
  json_object *value = selftest_json_member(selector, "default");
  if (!value) return nullptr;
  seen = json_object_get_string(value);
  return seen.c_str();
}

// The preference goes to the run's own runtime state document (see the
// group's entry).
bool selector_restore() {
  bool ok = runtime_state_store_selector_preference("selector-policy-selftest", "second") == 0;
  const char *restored = ok ? selector_default(true) : nullptr;
  ok = ok && restored && std::string(restored) == "second";
  const char *bootstrap = selector_default(false);
  return ok && bootstrap && std::string(bootstrap) == "selector-policy-selftest__auto";
}

// ---- built sections: validation, VPN pools and subscription backups ----

bool has_outbounds(json_object *doc, const std::string &name, std::initializer_list<const char *> suffixes,
                   bool present = true) {
  for (const char *suffix : suffixes)
    if ((sing_box_cm_get_outbound(doc, (name + suffix).c_str()) != nullptr) != present) return false;
  return true;
}

// The document with the section built into it (none when the build failed)
// and the validation text ("" when valid).
struct built_section {
  json_ptr doc;
  std::string invalid;
};

built_section build_section(config_record &config, apply_build &build, const section_record *section, section_build &b) {
  built_section out;
  char message[FAILOVER_MESSAGE_SIZE] = "";
  if (section_validate_failover(section, message, sizeof message) != 1) {
    out.invalid = *message ? message : "invalid";
    return out;
  }
  json_ptr doc = sing_box_config_init();
  if (doc && config_add_section_to_singbox(doc.get(), section, b, nullptr, false, nullptr, nullptr, false, &config, build) == 0)
    out.doc = std::move(doc);
  return out;
}

section_record *vpn_pool_section(config_record &config, const char *name) {
  section_record_ptr s = selftest_section_new(name);
  s->connection_type = SECTION_TYPE_VPN;
  s->interface = "wg0";
  s->extra_vpn_interfaces_enabled = true;
  s->extra_vpn_interfaces = config_list{"wg1"};
  s->urltest_check_interval = "3m";
  s->failover_enabled = true;
  s->failover_type = "proxy";
  s->failover_proxy_type = "outbound";
  s->failover_outbound_json = "{\"type\":\"direct\"}";
  config.sections.push_back(std::move(s));
  return config.sections.back().get();
}

void check_xray_validation(selftest_cases &cases) {
  config_record_ptr config = selftest_config_new();
  section_record_ptr s = selftest_section_new("xray_failover_validation");
  s->proxy_config_type = "xray";
  s->outbound_json =
      R"({"outbounds":[{"protocol":"loopback","tag":"provider-loopback","settings":{"inboundTag":"provider-auto"}},)"
      R"({"protocol":"vless","tag":"provider-vless","settings":{"vnext":[{"address":"198.51.100.20","port":443,)"
      R"("users":[{"id":"11111111-2222-3333-4444-555555555555","encryption":"none"}]}]},)"
      R"("streamSettings":{"network":"tcp"}}]})";
  s->failover_enabled = true;
  s->failover_proxy_type = "outbound";
  s->failover_outbound_json = "{\"type\":\"direct\"}";
  char message[FAILOVER_MESSAGE_SIZE] = "";
  if (section_validate_failover(s.get(), message, sizeof message) != 1) {
    cases.fail("failover validates the same usable Xray outbound as runtime parsing: %s", message);
  } else {
    subscription_transport transport;
    section_build b;
    section_build_start(b, *s);
    config_proxies_build_section_pool(s.get(), b, transport, config.get());
    const auto &pool = b.parsed_proxies;
    if (pool.size() != 1 || !pool[0] || pool[0]->type != PROXY_TYPE_VLESS)
      cases.fail("failover validates the same usable Xray outbound as runtime parsing: %s", "runtime parser mismatch");
    else
      cases.check(true, "failover validates the same usable Xray outbound as runtime parsing");
  }
  status_cache_reset();
}

void check_vpn_pool(selftest_cases &cases) {
  config_record_ptr config = selftest_config_new();
  section_record *s = vpn_pool_section(*config, "vpn_failover_pool");
  apply_build build(*config);
  section_build &sb = build.sections.back();
  built_section b = build_section(*config, build, s, sb);
  if (!b.invalid.empty()) {
    cases.fail("failover accepts VPN interface pool: %s", b.invalid.c_str());
    return;
  }
  if (!b.doc || !has_outbounds(b.doc.get(), "vpn_failover_pool",
                               {"__section", "__main", "__main__auto", "-vpn-wg0", "-vpn-wg1", "__failover"}))
    cases.fail("failover preserves the complete VPN interface pool");
}

ProxyConfigPtr backup_proxy(const char *link) { return proxy_parse_url_labeled(link, nullptr); }

void check_subscription_backup(selftest_cases &cases) {
  status_cache_reset();
  config_record_ptr config = selftest_config_new();
  section_record *s = vpn_pool_section(*config, "vpn_failover_subscription");
  apply_build build(*config);
  section_build &sb = build.sections.back();
  // The pools are fallback selectors the monitor probes itself (in the
  // URL-test mode the engine's own groups watch them instead).
  s->urltest_fallback_mode = 1;
  s->failover_proxy_type = "subscription";
  s->failover_proxy = "https://subscription.example.com/backup";
  struct backup_row {
    const char *link, *source_name;
  };
  for (const backup_row &r : {backup_row{"socks5://backup-user:fixture-pass@backup-a.example.com:1080#backup-a", "Reserve Alpha"},
                              backup_row{"socks5://backup-user:fixture-pass@backup-b.example.com:1080#backup-b", "Reserve Beta"}})
    if (ProxyConfigPtr p = backup_proxy(r.link)) {
      p->subscription->name = r.source_name;
      sb.failover_proxy_records.push_back(std::move(p));
    }
  built_section b = build_section(*config, build, s, sb);
  if (!b.invalid.empty()) {
    cases.fail("failover accepts a subscription backup: %s", b.invalid.c_str());
    status_cache_reset();
    return;
  }
  const std::string name = "vpn_failover_subscription";
  if (!b.doc || !has_outbounds(b.doc.get(), name,
                               {"__section", "__main", "__failover", "__failover-backup-a", "__failover-backup-b"})) {
    cases.fail("failover emits the complete subscription backup pool");
    json_object *outbounds = selftest_json_member(b.doc.get(), "outbounds");
    cases.detail("outbounds=%s", outbounds ? json_object_to_json_string_ext(outbounds, JSON_C_TO_STRING_PLAIN) : "(none)");
  }
  json_object *doc = status_cache_document();
  const char *n = name.c_str();
  json_object *entry = status_doc_section(doc, n);
  json_object *selectors = selftest_json_member(entry, "urltest_fallback_runtime_selector_tags");
  if (selftest_json_has_string(selectors, (name + "__main").c_str()) &&
      selftest_json_has_string(selectors, (name + "__failover").c_str()))
    cases.check(true, "failover emits and monitors a subscription backup pool");
  else {
    cases.fail("failover records main and backup fallback selectors");
    cases.detail("section_status=%s", entry ? json_object_to_json_string(entry) : "(null)");
  }
  json_object *main = selftest_json_member(entry, "failover_main_outbound_tags");
  json_object *backup = selftest_json_member(entry, "failover_backup_outbound_tags");
  json_object *sources = selftest_json_member(entry, "applied_failover_subscription_proxy_source_names");
  cases.check(selftest_json_array_length(entry, "failover_main_outbound_tags") == 2 &&
                  selftest_json_has_string(main, (name + "-vpn-wg0").c_str()) &&
                  selftest_json_has_string(main, (name + "-vpn-wg1").c_str()) &&
                  selftest_json_array_length(entry, "failover_backup_outbound_tags") == 2 &&
                  selftest_json_has_string(backup, (name + "__failover-backup-a").c_str()) &&
                  selftest_json_has_string(backup, (name + "__failover-backup-b").c_str()),
              "failover publishes separate main and backup member pools");
  cases.check(selftest_json_array_length(entry, "applied_failover_subscription_proxy_source_names") == 2 &&
                  selftest_json_has_string(sources, "Reserve Alpha") && selftest_json_has_string(sources, "Reserve Beta"),
              "failover publishes the backup pool's subscription source names");
  status_cache_reset();
}

void check_unavailable_backup(selftest_cases &cases) {
  status_cache_reset();
  config_record_ptr config = selftest_config_new();
  section_record *s = vpn_pool_section(*config, "vpn_failover_subscription_unavailable");
  apply_build build(*config);
  section_build &sb = build.sections.back();
  s->extra_vpn_interfaces_enabled = false;
  s->failover_proxy_type = "subscription";
  s->failover_proxy = "https://subscription.example.com/backup";
  if (ProxyConfigPtr p = backup_proxy(
          "vless://11111111-2222-3333-4444-555555555555@backup.example.com:443?security=tls&type=tcp#backup")) {
    p->force_xray = true;
    sb.failover_proxy_records.push_back(std::move(p));
  }
  json_ptr doc = sing_box_config_init();
  const std::string name = "vpn_failover_subscription_unavailable";
  const bool built =
      doc && config_add_section_to_singbox(doc.get(), s, sb, nullptr, false, nullptr, nullptr, false, config.get(), build) == 0;
  const char *reason = sb.failover_runtime_disabled_reason;
  if (!built || !has_outbounds(doc.get(), name, {"__section", "__main"}) ||
      !has_outbounds(doc.get(), name, {"__failover"}, false) || !sb.failover_runtime_disabled || !reason ||
      std::string(reason) != "failover_singbox_backup_unavailable")
    cases.fail("unavailable failover subscription preserves the main route");
  json_object *entry = status_doc_section(status_cache_document(), name.c_str());
  cases.check(selftest_json_member_bool_equals(entry, "failover_runtime_disabled", true) &&
                  selftest_json_member_absent(entry, "failover_runtime_configured"),
              "unavailable failover subscription keeps the main route active");
  status_cache_reset();
}

// ---- bootstrap builds and only-selector pools ----

constexpr const char *kBootstrapPrimary = "socks5://127.0.0.1:1080#bootstrap-primary";

standalone_section bootstrap_branch_section(const char *name, uint32_t type, const char *reserve) {
  standalone_section branch{selftest_section_new(name), section_build()};
  section_record *s = branch.section.get();
  s->connection_type = type;
  if (type == SECTION_TYPE_VPN) s->interface = "lo";
  if (type == SECTION_TYPE_PROXY) {
    s->proxy_config_type = "url";
    s->proxy_string = kBootstrapPrimary;
  }
  if (type == SECTION_TYPE_URLTEST) s->urltest_proxy_links = config_list{kBootstrapPrimary};
  if (type != SECTION_TYPE_VPN)
    if (ProxyConfigPtr p = proxy_parse_url_labeled(kBootstrapPrimary, nullptr)) branch.build.parsed_proxies.push_back(std::move(p));
  s->failover_enabled = true;
  s->failover_type = "vpn";
  s->failover_interface = reserve;
  branch.build.failover_enabled = true;
  return branch;
}

bool bootstrap_leaves_out_failover(uint32_t type, const char *name, const char *reserve) {
  config_record_ptr config = selftest_config_new();
  standalone_section branch = bootstrap_branch_section(name, type, reserve);
  config->sections.push_back(std::move(branch.section));
  section_record *section = config->sections.back().get();
  apply_build build(*config);
  build.sections.back() = std::move(branch.build);
  json_ptr doc = sing_box_config_init();
  json_ptr members(json_object_new_array());
  std::string tag;
  if (!doc || singbox_bootstrap_whitelist_outbounds(doc.get(), config.get(), section, build.sections.back(), &tag, members.get()) != 0)
    return false;
  const std::string text = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN);
  return sing_box_cm_get_outbound(doc.get(), tag.c_str()) &&
         !sing_box_cm_get_outbound(doc.get(), (std::string(name) + "__failover").c_str()) &&
         text.find(reserve) == std::string::npos;
}

bool bootstrap_excludes_failover() {
  return bootstrap_leaves_out_failover(SECTION_TYPE_VPN, "bootstrap-vpn-main-only", "reserve-vpn") &&
         bootstrap_leaves_out_failover(SECTION_TYPE_PROXY, "bootstrap-proxy-main-only", "reserve-proxy") &&
         bootstrap_leaves_out_failover(SECTION_TYPE_URLTEST, "bootstrap-urltest-main-only", "reserve-urltest");
}

bool only_selector_pools() {
  config_record_ptr config = selftest_config_new();
  section_record_ptr s = selftest_section_new("failover-only-selector");
  section_build sb;
  s->proxy_config_type = "subscription";
  s->subscription_url = config_list{"https://subscription.example.com/main"};
  s->only_selector = true;
  s->failover_enabled = true;
  sb.failover_enabled = true;
  s->failover_type = "proxy";
  s->failover_proxy_type = "subscription";
  s->failover_proxy = "https://subscription.example.com/backup";
  for (const char *link : {"socks5://127.0.0.1:11081#main-one", "socks5://127.0.0.1:11082#main-two"})
    if (ProxyConfigPtr p = proxy_parse_url_labeled(link, nullptr)) sb.parsed_proxies.push_back(std::move(p));
  for (const char *link : {"socks5://127.0.0.1:11083#backup-one", "socks5://127.0.0.1:11084#backup-two"})
    if (ProxyConfigPtr p = proxy_parse_url_labeled(link, nullptr)) sb.failover_proxy_records.push_back(std::move(p));
  section_record *section = s.get();
  config->sections.push_back(std::move(s));
  apply_build build(*config);
  build.sections.back() = std::move(sb);
  json_ptr doc = sing_box_config_init();
  if (!doc || config_add_section_to_singbox(doc.get(), section, build.sections.back(), nullptr, false, nullptr, nullptr, false, config.get(), build) != 0)
    return false;
  const std::string name = "failover-only-selector";
  for (const char *pool : {"__main", "__failover"}) {
    json_object *group = sing_box_cm_get_outbound(doc.get(), (name + pool).c_str());
    if (!selftest_json_member_equals(group, "type", "selector") ||
        sing_box_cm_get_outbound(doc.get(), (name + pool + URLTEST_GROUP_SUFFIX).c_str()))
      return false;
  }
  return true;
}

// ---- helper-backed main routes ----

constexpr int kNaiveHelperPort = 20150;
constexpr int kFptnMainPort = 20180, kFptnFailoverPort = 20181;
constexpr int kTrustTunnelHelperPort = 20100;

struct helper_route {
  const char *section, *route;
  void (*prepare)(section_record *s, section_build &b);
};

constexpr const char *kNaiveRouteLink = "naive+https://user:fixture-pass@naive.example.com:443#naive";
constexpr const char *kMieruRouteLink =
    "mierus://user:fixture-pass@mieru.example.com?profile=selftest&port=9000-9010&protocol=TCP#mieru";

void prepare_naive(section_record *s, section_build &b) {
  s->proxy_config_type = "naive";
  s->proxy_string = kNaiveRouteLink;
  if (ProxyConfigPtr p = proxy_parse_url_labeled(kNaiveRouteLink, nullptr)) {
    p->helper_local_port = kNaiveHelperPort;
    b.parsed_proxies.push_back(std::move(p));
  }
}

void prepare_mieru(section_record *s, section_build &b) {
  s->proxy_config_type = "mieru";
  s->proxy_string = kMieruRouteLink;
  if (ProxyConfigPtr p = proxy_parse_url_labeled(kMieruRouteLink, nullptr))
    b.parsed_proxies.push_back(std::move(p));
}

void prepare_trusttunnel(section_record *s, section_build &b) {
  s->proxy_config_type = "trusttunnel";
  s->tt.tt_addresses = config_list{"[2001:db8::25]:8443"};
  s->tt.tt_hostname = "tt.example.com";
  s->tt.tt_username = "user";
  s->tt.tt_password = "fixture-tt-pass";
  s->tt.tt_protocol = "http3";
  b.trusttunnel_helper_port = kTrustTunnelHelperPort;
}

void prepare_fptn(section_record *s, section_build &b) {
  s->proxy_config_type = "fptn";
  s->fptn.fptn_access_token = config_list{"fixture-main-token-one", "fixture-main-token-two"};
  s->failover_proxy_type = "fptn";
  s->failover_outbound_json.reset();
  s->failover_fptn_access_token = config_list{"fixture-backup-token-one", "fixture-backup-token-two"};
  b.fptn_main_port = kFptnMainPort;
  b.fptn_failover_port = kFptnFailoverPort;
}

// The dedicated Sudoku fields with a fixture key; the pool build turns them
// into the section's proxy as an apply would.
void prepare_sudoku(section_record *s, section_build &) {
  s->proxy_config_type = "sudoku";
  s->sudoku.sudoku_manual = true;
  s->sudoku.sudoku_server = "sudoku.example.com";
  s->sudoku.sudoku_server_port = 443;
  s->sudoku.sudoku_key = "fixture-sudoku-key-0123456789abcdef";
  s->sudoku.sudoku_aead_method = "chacha20-poly1305";
  s->sudoku.sudoku_table_type = "prefer_entropy";
  s->sudoku.sudoku_http_mask_mode = "legacy";
  s->sudoku.sudoku_http_mask_multiplex = "off";
}

constexpr helper_route kHelperRoutes[] = {
    {"naive_failover", "naive", prepare_naive},
    {"mieru_failover", "mieru", prepare_mieru},
    {"sudoku_failover", "sudoku", prepare_sudoku},
    {"trusttunnel_failover", "trusttunnel", prepare_trusttunnel},
    {"fptn_failover", "fptn", prepare_fptn},
};

json_object *probe_target(const char *section, const std::string &tag) {
  json_object *entry = status_doc_section(status_cache_document(), section);
  return selftest_json_member(selftest_json_member(entry, "outbound_probe_targets"), tag.c_str());
}

bool singbox_carries_mieru() {
  EngineCapabilitySet caps{};
  proxy_caps_probe_singbox(nullptr, &caps);
  return caps.native_mieru != 0;
}

void check_helper_route(selftest_cases &cases, const helper_route &row) {
  if (std::string(row.route) == "mieru" && !singbox_carries_mieru()) {
    cases.skip("failover emits mieru main route (the installed sing-box has no mieru outbound)");
    return;
  }
  status_cache_reset();
  config_record_ptr config = selftest_config_new();
  section_record_ptr owned = selftest_section_new(row.section);
  owned->failover_enabled = true;
  owned->failover_type = "proxy";
  owned->failover_proxy_type = "outbound";
  owned->failover_outbound_json = "{\"type\":\"direct\"}";
  section_build prepared;
  section_build_start(prepared, *owned);
  row.prepare(owned.get(), prepared);
  section_record *section = owned.get();
  config->sections.push_back(std::move(owned));
  apply_build build(*config);
  section_build &sb = build.sections.back();
  sb = std::move(prepared);
  const bool sudoku = std::string(row.route) == "sudoku";
  const std::string name = row.section;
  if (sudoku) config_proxies_build_section_pool(section, sb, subscription_transport{}, config.get());
  if (sudoku && proxy_runtime_support_probe_sudoku() != 1) {
    // A sing-box without Sudoku cannot carry the section: the build fails
    // and leaves none of its outbounds behind.
    json_ptr doc = sing_box_config_init();
    const bool refused =
        doc && config_add_section_to_singbox(doc.get(), section, sb, nullptr, false, nullptr, nullptr, false, config.get(), build) != 0 &&
        has_outbounds(doc.get(), name, {"__section", "__main", "__failover"}, false);
    cases.check(refused, "failover rejects sudoku without runtime support");
    status_cache_reset();
    return;
  }
  built_section b = build_section(*config, build, section, sb);
  if (!b.invalid.empty()) {
    cases.fail("failover accepts %s main route: %s", row.route, b.invalid.c_str());
  } else if (!b.doc || !has_outbounds(b.doc.get(), name, {"__section", "__main", "__failover"})) {
    cases.fail("failover emits %s main route", row.route);
  } else if (std::string(row.route) == "fptn") {
    cases.check(has_outbounds(b.doc.get(), name, {"__main-fptn-1", "__failover-fptn-1"}, false),
                "FPTN failover keeps each token list inside one client");
  } else if (std::string(row.route) == "trusttunnel") {
    json_object *target = probe_target(row.section, name + "__main");
    if (!cases.check(selftest_json_member_equals(target, "server", "2001:db8::25") &&
                         selftest_json_member_int_equals(target, "port", 8443) &&
                         selftest_json_member_equals(target, "protocol", "trusttunnel") &&
                         selftest_json_member_int_equals(target, "socktype", 2),
                     "TrustTunnel failover publishes its remote HTTP/3 endpoint")) {
      json_object *entry = status_doc_section(status_cache_document(), row.section);
      cases.detail("section_status=%s", entry ? json_object_to_json_string(entry) : "(null)");
    }
  } else if (std::string(row.route) == "mieru") {
    cases.check(selftest_json_member_int_equals(probe_target(row.section, name + "__main"), "port", 9000),
                "Mieru failover publishes a TCP probe target from server_ports");
  }
  status_cache_reset();
}

}  // namespace

int selftests_section_failover() {
  // The failover state and the selector preferences the cases store live in
  // a runtime state document of this run's own.
  const selftests_scratch_runtime_state state;
  selftest_cases cases;
  if (!state.ok()) cases.fail("section_failover scratch runtime state");
  cases.check(precheck_policy(), "failover subscription disables the redundant backup pre-check");
  cases.check(refresh_before_reserve(), "failover refreshes the active URLTest pool before reserve");
  cases.check(counts_applied_runtimes(), "selector watcher counts only applied failover/fallback sections");
  cases.check(interval_policy() && schedule_policy() && parallel_probes(), "failover interval and backup pre-check policy");
  cases.check(bootstrap_excludes_failover(), "bootstrap excludes section failover branches");
  cases.check(only_selector_pools(), "failover only-selector omits automatic URLTest groups");
  cases.check(member_order(), "bootstrap restores the previous working URLTest member first");
  cases.check(selector_restore(), "runtime restores selector choice without overriding bootstrap auto-selection");
  check_xray_validation(cases);
  for (const helper_route &row : kHelperRoutes) check_helper_route(cases, row);
  check_vpn_pool(cases);
  check_subscription_backup(cases);
  check_unavailable_backup(cases);
  return cases.summary("section_failover");
}
