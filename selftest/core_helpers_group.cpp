// The core_helpers group: component recovery counters, staged pinging, the
// bootstrap readiness choices, the route monitor's event filter, source
// routes, the WAN reconciliation worker, NaiveProxy versions, validators,
// string helpers, URL parts and IDN conversion. Only failures print a line;
// the process-wide state a case changes is put back before the next one.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "apply/bootstrap_carrier.h"
#include "apply/bootstrap_carrier_live.h"
#include "apply/bootstrap_policy.h"
#include "apply/config_apply_lock.h"
#include "components/naive_manager.h"
#include "config/config_record.h"
#include "core/daemon_state.h"
#include "core/json_helpers.h"
#include "core/netlink_utils.h"
#include "core/string_utils.h"
#include "core/validators.h"
#include "daemon/network_monitors.h"
#include "firewall/endpoint_inventory.h"
#include "firewall/policy_routing.h"
#include "health/component_checks.h"
#include "health/health_checks.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "selftest/case_report.h"
#include "selftest/policy_row_cases.h"
#include "selftest/scratch_runtime_state.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr const char *kHost = "www.example.com";

// ---- 1, 2. component recovery counters ----

void case_opera_recovery_reset(selftest_cases &cases) {
  const health_component_counters saved = health_component_counters_get();
  const bool saved_pending = health_opera_recovery_reset_pending();
  const health_settings saved_settings = health_settings_get();
  health_component_counters busy = saved;
  busy.opera_attempts = busy.opera_ticks = 3;
  health_component_counters_set(busy);
  health_settings monitored = saved_settings;
  monitored.opera_monitored = true;
  health_settings_set(monitored);
  health_opera_recovery_request_reset();
  const bool requested = health_opera_recovery_reset_pending();
  health_opera_recovery_reset();
  const health_component_counters after = health_component_counters_get();
  cases.tally(requested && after.opera_attempts == 0 && after.opera_ticks == 0 &&
              !health_opera_recovery_reset_pending() && health_settings_get().opera_monitored);
  health_component_counters_set(saved);
  health_opera_recovery_reset_pending_set(saved_pending);
  health_settings_set(saved_settings);
}

bool warp_skip_holds(int present, int attempts, const char *text) {
  health_component_counters busy = health_component_counters_get();
  busy.warp_attempts = busy.warp_ticks = attempts;
  busy.warp_deferred = true;
  health_component_counters_set(busy);
  health_results r;
  r.warp_status = -1;
  health_warp_mark_skipped(present, &r);
  const health_component_counters after = health_component_counters_get();
  return r.warp_status == HEALTH_STATUS_SKIPPED && r.warp_text == text && after.warp_attempts == 0 &&
         after.warp_ticks == 0 && !after.warp_deferred;
}

void case_warp_skip(selftest_cases &cases) {
  const health_component_counters saved = health_component_counters_get();
  const bool ok = warp_skip_holds(1, 3, "skipped (awg_auto_config=0)") && warp_skip_holds(0, 1, "skipped (not configured)");
  health_component_counters_set(saved);
  cases.expect(ok, "WARP health follows awg_auto_config");
}

// ---- 3. staged pinging ----

constexpr int kPingSlots = 8;

struct selftest_ping_script {
  int answers[kPingSlots] = {};
  int answer_count = 0;
  int calls = 0;
  int counts[kPingSlots] = {};
  int timeouts[kPingSlots] = {};
};

int selftest_ping_script_op(const char *, const char *, int count, int timeout_s, void *user) {
  auto *s = static_cast<selftest_ping_script *>(user);
  if (!s || s->calls >= kPingSlots) return 0;
  const int i = s->calls++;
  s->counts[i] = count;
  s->timeouts[i] = timeout_s;
  return i < s->answer_count ? s->answers[i] : 0;
}

struct ping_run {
  int result = 0, winner = -1;
  bool confirmed = false;
  selftest_ping_script script;
};

ping_run ping_with(const char *iface, int confirm_count, int confirm_timeout, std::initializer_list<int> answers) {
  health_settings settings;
  settings.ping_targets[0] = "192.0.2.1";
  settings.ping_targets[1] = "192.0.2.2";
  settings.ping_count = 2;
  ping_run run;
  for (int a : answers) run.script.answers[run.script.answer_count++] = a;
  run.result = health_ping_targets_with(iface, settings, confirm_count, confirm_timeout, &run.winner, &run.confirmed,
                                        selftest_ping_script_op, &run.script);
  return run;
}

void case_staged_ping(selftest_cases &cases) {
  const ping_run fast = ping_with(nullptr, 3, 3, {1});
  const ping_run confirmed = ping_with("awg10", 4, 6, {0, 0, 1});
  const ping_run none = ping_with(nullptr, 3, 3, {});
  const bool ok = fast.result == 1 && fast.script.calls == 1 && fast.script.counts[0] == 1 &&
                  fast.script.timeouts[0] == 1 && fast.winner == 0 && !fast.confirmed &&
                  confirmed.result == 1 && confirmed.script.calls == 3 && confirmed.script.counts[0] == 1 &&
                  confirmed.script.counts[1] == 1 && confirmed.script.counts[2] == 4 &&
                  confirmed.script.timeouts[2] == 6 && confirmed.winner == 0 && confirmed.confirmed &&
                  none.result == 0 && none.script.calls == 4 && none.script.counts[2] == 3 &&
                  none.script.timeouts[2] == 3 && none.script.counts[3] == 3 && none.script.timeouts[3] == 3 &&
                  none.winner == -1 && none.confirmed;
  cases.expect(ok, "health ping uses fast probe before confirmation");
}

// ---- 4. the Opera whitelist carrier ----

constexpr const char *kOperaProxy = "http://127.0.0.1:18080";
constexpr int kOperaPort = 18080;

bool selftest_is_opera_bootstrap_section(const section_record *s, const section_build &b) {
  if (!s || s->proxy_config_type != std::optional<std::string>("outbound") || !s->outbound_json) return false;
  json_ptr outbound = json_parse_object_strict(*s->outbound_json);
  const char *type = json_get_string(outbound.get(), "type");
  const char *server = json_get_string(outbound.get(), "server");
  json_object *port = json_member(outbound.get(), "server_port");
  return type && std::string(type) == "http" && server && std::string(server) == "127.0.0.1" &&
         json_object_is_type(port, json_type_int) && json_object_get_int(port) == kOperaPort && b.parsed_proxies.empty();
}

bool opera_whitelist_native(std::string &why) {
  bootstrap_whitelist_plan plan;
  plan.source = kOperaProxy;
  plan.is_opera = true;
  config_record_ptr config(new config_record());
  config->clash_api_port = 9090;
  config->bootstrap_desync_bypass = false;
  standalone_section_ptr bare = bootstrap_whitelist_section_build(nullptr, plan, nullptr, false, false);
  standalone_section_ptr configured = bootstrap_whitelist_section_build(config.get(), plan, nullptr, false, false);
  if (!bare || !configured) return why = "no carrier section", false;
  const standalone_section clone = bootstrap_section_clone(configured->section.get(), configured->build);
  if (!selftest_is_opera_bootstrap_section(bare->section.get(), bare->build) ||
      !selftest_is_opera_bootstrap_section(configured->section.get(), configured->build) ||
      !selftest_is_opera_bootstrap_section(clone.section.get(), clone.build))
    return why = "not the local Opera outbound", false;
  if (!bare->section->desync_bypass || configured->section->desync_bypass || clone.section->desync_bypass)
    return why = "desync bypass flags", false;
  const std::optional<std::string> without = bootstrap_whitelist_fingerprint(plan, config.get());
  config->bootstrap_desync_bypass = true;
  const std::optional<std::string> with = bootstrap_whitelist_fingerprint(plan, config.get());
  if (!without || without->empty() || !with || with->empty() || *without == *with)
    return why = "fingerprint ignores the desync bypass", false;
  return true;
}

void case_opera_whitelist(selftest_cases &cases) {
  // A carrier build forgets the whitelist subscription tags of the runtime
  // state: the case keeps that to a scratch document.
  const selftests_scratch_runtime_state state;
  std::string why;
  if (!cases.expect(state.ok() && opera_whitelist_native(why), "Opera whitelist bootstrap stays native in sing-box"))
    cases.detail("%s", state.ok() ? why.c_str() : "scratch runtime state");
}

// ---- 5. bootstrap readiness ----

constexpr const char *kUrlTestDocument = R"({
  "route": {"final": "route"},
  "outbounds": [
    {"tag": "route", "type": "selector", "outbounds": ["route__auto", "first", "second"]},
    {"tag": "route__auto", "type": "urltest", "outbounds": ["first", "second"], "url": "https://probe.example.com/204"},
    {"tag": "first", "type": "socks"}, {"tag": "second", "type": "socks"}
  ]
})";

constexpr const char *kOrderedDocument = R"({
  "route": {"final": "ordered"},
  "outbounds": [
    {"tag": "ordered", "type": "selector", "outbounds": ["first", "second", "third"]},
    {"tag": "first", "type": "socks"}, {"tag": "second", "type": "socks"}, {"tag": "third", "type": "socks"}
  ]
})";

std::string responsive_member(json_object *members, const char *delays_text) {
  json_ptr delays = json_parse_object_strict(delays_text);
  return delays ? bootstrap_first_responsive_member(members, delays.get()) : "<fixture>";
}

int selftest_bootstrap_readiness(std::string &step) {
  json_ptr urltest = json_parse_object_strict(kUrlTestDocument);
  json_ptr ordered = json_parse_object_strict(kOrderedDocument);
  if (!urltest || !ordered) return step = "fixture", -1;
  config_record_ptr config(new config_record());
  bootstrap_readiness_target target;
  if (bootstrap_find_readiness_group(urltest.get(), config.get(), &target) != 1 || !target.found || target.ordered || target.clash_port != 20003 ||
      target.route_tag != "route" || target.group_tag != "route__auto" ||
      target.probe_url != "https://probe.example.com/204")
    return step = "URL-test group: route=" + target.route_tag + " group=" + target.group_tag, -1;
  config->testing_url = "https://check.example.com/generate_204";
  target = {};
  if (bootstrap_find_readiness_group(ordered.get(), config.get(), &target) != 1 || !target.found || !target.ordered ||
      target.route_tag != "ordered" || target.group_tag != "ordered" || target.probe_url != *config->testing_url)
    return step = "ordered group: route=" + target.route_tag + " group=" + target.group_tag + " url=" + target.probe_url, -1;
  json_object *members = nullptr;
  json_object_object_get_ex(json_object_array_get_idx(json_member(ordered.get(), "outbounds"), 0), "outbounds", &members);
  if (responsive_member(members, R"({"second":90,"third":10})") != "second" ||
      responsive_member(members, R"({"first":-1,"third":20})") != "third" || !responsive_member(members, "{}").empty())
    return step = "first responsive member", -1;
  config_record_ptr with_section(new config_record());
  section_record_ptr configured(new section_record());
  configured->uci_name = "configured";
  with_section->sections.push_back(std::move(configured));
  if (!bootstrap_target_section_valid(with_section.get(), "configured", 0) ||
      bootstrap_target_section_valid(with_section.get(), "absent", 2) ||
      !bootstrap_target_section_valid(with_section.get(), "bootstrap-whitelist", 2) ||
      bootstrap_target_section_valid(with_section.get(), "bootstrap-whitelist", 1))
    return step = "target section validity", -1;
  if (!bootstrap_is_non_whitelist_tag("second") || bootstrap_is_non_whitelist_tag("bootstrap-whitelist__section") ||
      bootstrap_is_non_whitelist_tag("bootstrap-whitelist__section__auto"))
    return step = "non-whitelist tags", -1;
  return 0;
}

// The readiness probe double: counts its calls and answers the script's
// answer (0: the route passed).
struct selftest_readiness_probe_script {
  int answer = 0;
  int calls = 0;
};

int selftest_readiness_probe_double(selftest_readiness_probe_script &script, http_error_info_t *result) {
  if (result) *result = {};
  ++script.calls;
  return script.answer;
}

void case_bootstrap_readiness(selftest_cases &cases) {
  std::string step;
  if (!cases.expect(selftest_bootstrap_readiness(step) == 0, "bootstrap readiness selects subscription members correctly"))
    cases.detail("step: %s", step.c_str());
  selftest_current_route_probe_case(cases, selftest_current_route_probe_rows());
}

// ---- 6. route monitor filter ----

struct built_message {
  alignas(nlmsghdr) unsigned char bytes[256] = {};
  nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(bytes); }
};

built_message message_of(uint16_t type, size_t payload, int family) {
  built_message m;
  nlmsghdr *h = m.header();
  h->nlmsg_type = type;
  h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload));
  auto *family_byte = static_cast<unsigned char *>(NLMSG_DATA(h));
  family_byte[0] = static_cast<unsigned char>(family);
  return m;
}

built_message dellink_named(const char *name) {
  built_message m = message_of(RTM_DELLINK, sizeof(ifinfomsg), AF_UNSPEC);
  nlmsghdr *h = m.header();
  auto *attr = reinterpret_cast<rtattr *>(reinterpret_cast<unsigned char *>(h) + NLMSG_ALIGN(h->nlmsg_len));
  attr->rta_type = IFLA_IFNAME;
  attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(std::strlen(name) + 1));
  std::memcpy(RTA_DATA(attr), name, std::strlen(name) + 1);
  h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(attr->rta_len);
  return m;
}

void case_route_monitor_filter(selftest_cases &cases) {
  bool ok = nl_event_affects_wan_sample(RTM_NEWROUTE, AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, false) == 1 &&
            nl_event_affects_wan_sample(RTM_DELROUTE, AF_INET6, 0, RTN_UNICAST, RT_TABLE_MAIN, false) == 1 &&
            nl_event_affects_wan_sample(RTM_NEWROUTE, AF_INET, 24, RTN_UNICAST, RT_TABLE_MAIN, false) == 0 &&
            nl_event_affects_wan_sample(RTM_NEWROUTE, AF_INET, 0, 6, RT_TABLE_MAIN, false) == 0 &&
            nl_event_affects_wan_sample(RTM_NEWROUTE, AF_INET, 0, RTN_UNICAST, RT_TABLE_LOCAL, false) == 0 &&
            nl_event_affects_wan_sample(RTM_NEWROUTE, AF_INET, 0, RTN_UNICAST, 100, false) == 0 &&
            nl_event_affects_wan_sample(RTM_NEWROUTE, AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, true) == 1;
  built_message link = message_of(RTM_NEWLINK, sizeof(ifinfomsg), AF_UNSPEC);
  built_message addr4 = message_of(RTM_NEWADDR, sizeof(ifaddrmsg), AF_INET);
  built_message addr6 = message_of(RTM_DELADDR, sizeof(ifaddrmsg), AF_INET6);
  built_message header_only = message_of(RTM_NEWROUTE, 0, AF_INET);
  ok = ok && nl_event_affects_wan(link.header()) == 1 && nl_event_affects_wan(addr4.header()) == 1 &&
       nl_event_affects_wan(addr6.header()) == 0 && nl_event_affects_wan(header_only.header()) == -1;
  built_message gone = dellink_named("awg_test");
  char name[NL_IFNAME_SIZE] = "";
  ok = ok && nl_dellink_ifname(gone.header(), name) == 1 && std::string(name) == "awg_test" &&
       nl_dellink_ifname(link.header(), name) == 0;
  cases.expect(ok, "default route monitor filters kernel events safely");
}

// ---- 7. source routes ----

struct masked_row {
  const char *address, *mask;
  bool accepted;
  const char *network;
  int prefix;
};

constexpr masked_row kMaskedRows[] = {
    {"192.168.1.42", "255.255.255.0", true, "192.168.1.0", 24},
    {"10.23.1.7", "255.255.0.0", true, "10.23.0.0", 16},
    {"172.16.0.2", "255.255.255.255", true, "172.16.0.2", 32},
    {"192.0.2.1", "0.0.0.0", false, "", 0},
    {"192.0.2.1", "255.0.255.0", false, "", 0},
};

void case_source_routes(selftest_cases &cases) {
  bool ok = true;
  for (const masked_row &r : kMaskedRows) {
    source_route list[2] = {};
    int count = 0;
    in_addr addr{}, mask{};
    inet_pton(AF_INET, r.address, &addr);
    inet_pton(AF_INET, r.mask, &mask);
    const int rc = routing_source_route_add_masked(list, &count, addr.s_addr, mask.s_addr, "test0");
    ok = ok && (r.accepted ? rc == 0 && count == 1 && std::string(list[0].network) == r.network &&
                                 list[0].prefix == r.prefix
                           : rc != 0 && count == 0);
  }
  source_route list[2] = {};
  int count = 0;
  ok = ok && routing_source_route_add(list, &count, "100.64.0.0", 10, "tailscale0") == 0 && count == 1 &&
       std::string(list[0].network) == "100.64.0.0" && list[0].prefix == 10;
  cases.expect(ok, "incoming-device source routes preserve interface prefixes");
}

// ---- 8. the WAN reconciliation worker ----

constexpr int kDeferredResult = -2;

bool wan_worker_cycle(std::string &why) {
  if (config_apply_trylock() != 1) return why = "the config apply lock is held elsewhere", false;
  int rc = wan_reconcile_start_worker();
  if (rc != 0) {
    config_apply_unlock();
    return why = std::string("worker thread: ") + strerror(rc), false;
  }
  wan_reconcile_schedule(1000);
  const int joined = wan_reconcile_join();
  const bool first = joined == 0 && wan_reconcile_last_result() == kDeferredResult && wan_reconcile_rerun_requested() &&
                     wan_reconcile_worker_active() == 0;
  config_apply_unlock();
  if (!first) return why = "busy lock: joined=" + std::to_string(joined) + " result=" +
                           std::to_string(wan_reconcile_last_result()), false;
  daemon_shutdown_requested.store(1);
  rc = wan_reconcile_start_worker();
  const int joined_again = rc == 0 ? wan_reconcile_join() : rc;
  const bool second = rc == 0 && joined_again == 0 && wan_reconcile_last_result() == 0 && wan_reconcile_worker_active() == 0;
  if (!second) why = "shutdown: start=" + std::to_string(rc) + " result=" + std::to_string(wan_reconcile_last_result());
  return second;
}

void case_wan_worker(selftest_cases &cases) {
  const char *label = "WAN route worker serializes events and joins on shutdown";
  if (wan_reconcile_worker_active()) {
    cases.fail("%s", label);
    cases.detail("a reconciliation is already running");
    return;
  }
  const int shutdown = daemon_shutdown_requested.load();
  daemon_shutdown_requested.store(0);
  std::string why;
  const bool ok = wan_worker_cycle(why);
  daemon_shutdown_requested.store(shutdown);
  if (!cases.expect(ok, "%s", label)) cases.detail("%s", why.c_str());
}

// ---- 9. NaiveProxy versions ----

struct version_row {
  const char *text;
  const char *version;  // nullptr: refused
};

constexpr version_row kNaiveVersions[] = {
    {"Naive/v147.0.7727.49-1", "147.0.7727.49"}, {"naive 150.0.7871.63", "150.0.7871.63"},
    {"v150.0.7871.63-1", "150.0.7871.63"},       {"150.0.7871.63", "150.0.7871.63"},
    {"naive unknown", nullptr},                  {"150..0", nullptr},
    {"150.0.invalid", nullptr},
};

void case_naive_versions(selftest_cases &cases) {
  for (const version_row &r : kNaiveVersions) {
    std::string out;
    const int rc = naive_parse_version(r.text, &out);
    const bool ok = r.version ? rc == 0 && out == r.version : rc != 0;
    if (!cases.expect(ok, "NaiveProxy version formats normalize consistently")) {
      cases.detail("%s gave %s", r.text, out.c_str());
      return;
    }
  }
}

// ---- 10. validators ----

using validator_fn = bool (*)(std::string_view);

struct validator_table {
  const char *name;
  validator_fn check;
  std::initializer_list<const char *> valid, invalid;
};

constexpr validator_table kValidatorTables[] = {
    {"is_valid_interface_name", is_valid_interface_name, {"eth0", "br-lan.400", "awg_10"},
     {"", ".", "..", ".hidden", "-bad", "bad/name", "bad name"}},
    {"is_valid_ipv4", is_valid_ipv4, {"0.0.0.0", "192.168.1.1", "255.255.255.255"},
     {"256.1.1.1", "1.2.3", ".1.2.3.4", "1.2.3.4.", "1..2.3", "01.2.3.4"}},
    {"is_valid_ipv6", is_valid_ipv6, {"::1", "2001:db8::1", "::ffff:192.0.2.1"}, {":::", "1:2:3", "2001:db8::gg"}},
    {"is_valid_ipv4_cidr", is_valid_ipv4_cidr, {"0.0.0.0/0", "192.168.1.0/24", "255.255.255.255/32"},
     {"192.168.1.1/", "192.168.1.1/33", "192.168.1.1/-1", "192.168.1.1/24/1", "www.example.com/24"}},
    {"is_valid_hostname", is_valid_hostname,
     {"www.example.com", ".dev", "xn--bcher-kva.example", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84"},
     {"", ".", "www..example.com", "-www.example.com", "www-.example.com", "my_host.example.com"}},
};

struct csv_row {
  const char *list, *candidate;
  bool contained;
};

constexpr csv_row kCsvRows[] = {
    {nullptr, kHost, false},
    {"", kHost, false},
    {"www.example.com, 192.0.2.1", kHost, true},
    {"www.example.com, 192.0.2.1", "192.0.2.1", true},
    {"WWW.EXAMPLE.COM.", kHost, true},
    {"www.example.com:443", kHost, true},
    {"[2001:db8::1]:51820", "2001:db8::1", true},
    {"2001:db8::1", "2001:db8::1", true},
    {"notwww.example.com", kHost, false},
};

void case_validators(selftest_cases &cases) {
  for (const validator_table &t : kValidatorTables) {
    for (const char *v : t.valid) cases.expect(t.check(v), "%s accepts \"%s\"", t.name, v);
    for (const char *v : t.invalid) cases.expect(!t.check(v), "%s refuses \"%s\"", t.name, v);
  }
  for (const csv_row &r : kCsvRows)
    cases.expect(csv_list_contains(r.list, r.candidate) == r.contained, "csv_list_contains(%s, %s) is %s",
                 r.list ? r.list : "(none)", r.candidate, r.contained ? "true" : "false");
}

// ---- 11. string and number helpers ----

void case_string_helpers(selftest_cases &cases) {
  char buffer[16] = "123456";
  bool ok = safe_strcat_nonnull(buffer, "789", sizeof buffer) == 1 && std::string(buffer) == "123456789" &&
            safe_strcat_nonnull(buffer, "0123456789", sizeof buffer) == 0 && std::string(buffer) == "123456789012345";
  char formatted[16];
  char tiny[4];
  ok = ok && safe_snprintf(formatted, sizeof formatted, "%s-%d", "ok", 7) == 1 && std::string(formatted) == "ok-7" &&
       safe_snprintf(tiny, sizeof tiny, "%s", "toolong") == 0;
  ok = ok && safe_atoi_default(" 42 \n", -1) == 42 && safe_atoi_default("42x", -1) == -1 &&
       safe_atoi_default("999999999999999999999", -1) == -1;
  char quoted[32], short_quoted[5];
  ok = ok && shell_quote("a'b", quoted, sizeof quoted) == 1 && std::string(quoted) == "'a'\\''b'" &&
       shell_quote("too long", short_quoted, sizeof short_quoted) == 0;
  cases.expect(ok, "common string and enum helpers");
}

// ---- 12. input validators ----

void case_input_validators(selftest_cases &cases) {
  const bool ok = is_valid_mac("02:00:5e:10:00:00") && is_valid_mac("02-00-5E-10-00-00") &&
                  !is_valid_mac("02:00-5e:10:00:00") && is_valid_package_name("luci-app-kestrelix+debug") &&
                  !is_valid_package_name("../kestrelix") && is_safe_path("/tmp/kestrelix/cache.db", "/tmp/kestrelix") &&
                  !is_safe_path("/tmp/kestrelix/../passwd", "/tmp/kestrelix") && !is_safe_path("/tmp-other/file", "/tmp") &&
                  is_valid_http_url("https://www.example.com/path?query=1") && !is_valid_http_url("file:///etc/passwd") &&
                  is_shell_safe_n("safe-value_1.2", 32) && !is_shell_safe_n("bad;command", 32);
  cases.expect(ok, "input validators accept and refuse their fixtures");
}

// ---- 13. URL parts ----

bool url_parts_hold(std::string &why) {
  if (proxy_percent_decode("hello%20world%2Fpath%ZZ+tail", false) != "hello world/path%ZZ+tail")
    return why = "percent decoding", false;
  const std::string link = "vless://fixture-user:fixture-pass@[2001:db8::1]:8443/api?q=1#name";
  if (proxy_url_userinfo_dup(link) != std::optional<std::string>("fixture-user:fixture-pass"))
    return why = "user information", false;
  std::optional<std::string> host;
  int port = 0;
  proxy_url_host_port(link, &host, &port, 0);
  if (subscription_url_host(link) != std::optional<std::string>("2001:db8::1") || port != 8443)
    return why = "bracketed host and port", false;
  std::optional<std::string> value;
  proxy_query_single_value(&value, "vless://www.example.com?userid=wrong&id=right%20value#name", "id", false);
  if (value != std::optional<std::string>("right value")) return why = "whole query parameter names", false;
  if (subscription_url_host("vless://www.example.com?email=user@other.example.net") != std::optional<std::string>(kHost))
    return why = "an '@' in the query", false;
  proxy_url_host_port("vless://www.example.com/path:fake", &host, &port, 0);
  if (port != 0) return why = "a colon in the path", false;
  proxy_url_parts parts;
  if (proxy_url_split("vless://www.example.com:443/api/v1?q=1#name", &parts) != 1 || parts.path != "/api/v1")
    return why = "path start", false;
  if (proxy_url_split("vless://www.example.com?next=/not-a-path", &parts) != 1 || !parts.path.empty())
    return why = "a '/' in the query", false;
  const std::string named = "vless://www.example.com/path#name";
  if (proxy_url_split(named, &parts) != 1 || !parts.has_fragment ||
      named.substr(0, named.size() - parts.fragment.size() - 1) != "vless://www.example.com/path")
    return why = "the link without its fragment", false;
  proxy_query_single_value(&value, "vless://www.example.com?empty=", "empty", false);
  if (value && !value->empty()) return why = "an empty query value", false;
  return true;
}

void case_url_parts(selftest_cases &cases) {
  std::string why;
  if (!cases.expect(url_parts_hold(why), "URL parts split user information, host, port and query"))
    cases.detail("%s", why.c_str());
}

// ---- 14. IDN ----

void case_idn(selftest_cases &cases) {
  std::string out;
  const std::string composed = "b\xC3\xBC" "cher.example";
  const std::string combining = "bu\xCC\x88" "cher.example";
  bool ok = idna_to_ascii(composed, out) == 0 && out == "xn--bcher-kva.example";
  ok = ok && idna_to_ascii(combining, out) == 0 && out == "xn--bcher-kva.example";
  ok = ok && idna_to_ascii(std::string_view(kHost), out) == 0 && out == kHost;
  ok = ok && idna_to_ascii(std::string_view("\xC0\xAF"), out) == -1;
  ok = ok && idna_to_ascii(composed, out, 8) == -1;
  ok = ok && idna_to_ascii(static_cast<const char *>(nullptr), out) == -1;
  cases.expect(ok, "IDN conversion of international names");
}

}  // namespace

const std::vector<current_route_probe_row> &selftest_current_route_probe_rows() {
  static const std::vector<current_route_probe_row> rows = {{0, 1}, {-1, 0}};
  return rows;
}

bool selftest_current_route_probe_case(selftest_cases &cases, const std::vector<current_route_probe_row> &rows) {
  bootstrap_readiness_target target;
  target.probe_url = "https://probe.example.com/204";
  for (const current_route_probe_row &row : rows) {
    selftest_readiness_probe_script script{row.answer};
    const int ready = bootstrap_backend_probe_current_route(
        19999, target, "Selftest", [&script](int, const std::string &, int, http_error_info_t *result) {
          return selftest_readiness_probe_double(script, result);
        });
    if (ready != row.ready || script.calls != 1) {
      cases.fail("bootstrap readiness probes the current route once before refreshing");
      cases.detail("probe answer %d: result %d after %d call(s), expected %d after 1", row.answer, ready, script.calls,
                   row.ready);
      return false;
    }
  }
  return true;
}

int selftests_core_helpers() {
  selftest_cases cases;
  case_opera_recovery_reset(cases);
  case_warp_skip(cases);
  case_staged_ping(cases);
  case_opera_whitelist(cases);
  case_bootstrap_readiness(cases);
  case_route_monitor_filter(cases);
  case_source_routes(cases);
  case_wan_worker(cases);
  case_naive_versions(cases);
  case_validators(cases);
  case_string_helpers(cases);
  case_input_validators(cases);
  case_url_parts(cases);
  case_idn(cases);
  return cases.summary("core_helpers");
}
