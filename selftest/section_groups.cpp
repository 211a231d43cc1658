// The section_utils group: helper preparation that keeps its ports when the
// helper binaries are missing or their files cannot be written, the section
// predicates and tag names, failover targets and tags, list targets, GeoIP
// exclusion against FakeIP and catch-all resolution. Several of its checks
// are silent: they only add to the failure count.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "apply/bootstrap_policy.h"
#include "apply/helper_launch.h"
#include "apply/helper_plan.h"
#include "apply/helper_prepare.h"
#include "config/apply_build.h"
#include "config/catch_all.h"
#include "config/section_utils.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "proxy/link_parser.h"
#include "selftest/case_report.h"
#include "selftest/policy_row_cases.h"
#include "selftest/section_fixtures.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr const char *kNaiveLink = "naive+https://user:fixture-naive-pass@naive.example.com:443#soft-naive";
constexpr const char *kVlessLink =
    "vless://11111111-2222-3333-4444-555555555555@vless.example.com:443?security=tls&type=tcp#fixture";

bool contains(const config_text &text, const char *word) { return text && text->find(word) != std::string::npos; }

// ---- helper preparation on soft failures ----

struct helper_fixture {
  config_record_ptr config = selftest_config_new();
  apply_build results;
  section_record *tt = nullptr, *naive = nullptr, *fptn = nullptr;
  std::string work;

  section_build &of(const section_record *s) { return *apply_build_section(results, *config, s); }

  bool build() {
    section_record_ptr t = selftest_section_new("soft_tt");
    t->proxy_config_type = "trusttunnel";
    t->tt.tt_hostname = "tt.example.com";
    t->tt.tt_username = "user";
    t->tt.tt_password = "fixture-tt-pass";
    t->tt.tt_protocol = "http2";
    t->tt.tt_addresses = config_list{"192.0.2.1:443"};
    section_record_ptr n = selftest_section_new("soft_naive");
    n->proxy_config_type = "naive";
    ProxyConfigPtr proxy = proxy_parse_url_labeled(kNaiveLink, nullptr);
    if (!proxy || proxy->type != PROXY_TYPE_NAIVE) return false;
    section_record_ptr f = selftest_section_new("soft_fptn");
    f->proxy_config_type = "fptn";
    f->failover_enabled = true;
    f->failover_type = "proxy";
    f->failover_proxy_type = "fptn";
    f->fptn.fptn_access_token = config_list{"fixture main token; one", "fixture-main-token-two"};
    f->failover_fptn_access_token = config_list{"fixture-failover-token"};
    tt = t.get();
    naive = n.get();
    fptn = f.get();
    config->log_level = "warn";
    config->trusttunnel_path = "/nonexistent/kestrelix-trusttunnel-test";
    config->naive_path = "/nonexistent/kestrelix-naive-test";
    config->sections.push_back(std::move(t));
    config->sections.push_back(std::move(n));
    config->sections.push_back(std::move(f));
    results = apply_build(*config);
    of(naive).parsed_proxies.push_back(std::move(proxy));
    work = env_path("/tmp") + "/kestrelix-helper-soft-test.XXXXXX";
    if (!mkdtemp(work.data())) {
      work.clear();
      return false;
    }
    return true;
  }
  ~helper_fixture() {
    if (!work.empty()) fs_remove_tree(work.c_str());
  }
};

int naive_port(helper_fixture &f) { return f.of(f.naive).parsed_proxies.front()->helper_local_port; }

bool prepare_tt_and_naive(helper_fixture &f, helper_plan &plan, bool files_expected) {
  bool ok = config_prepare_trusttunnel(f.config.get(), f.results, &plan) == 0 && plan.trusttunnel_active &&
            f.of(f.tt).trusttunnel_helper_port == HELPER_TRUSTTUNNEL_PORT_FIRST;
  if (files_expected)
    ok = ok && access(helper_trusttunnel_config_path(plan.staged_trusttunnel_dir.c_str(), "soft_tt").c_str(), R_OK) == 0;
  ok = ok && config_prepare_naive(f.config.get(), f.results, &plan) == 0 && plan.naive_active &&
       naive_port(f) == HELPER_NAIVE_PORT_FIRST;
  if (files_expected) ok = ok && access(helper_plan_naive_config_path(&plan).c_str(), R_OK) == 0;
  return ok;
}

bool prepare_fptn(helper_fixture &f, helper_plan &plan) {
  const bool client = access(env_path(HELPER_FPTN_CLIENT_PATH).c_str(), X_OK) == 0;
  return config_prepare_fptn(f.config.get(), f.results, &plan) == 0 && plan.fptn_active && plan.fptn_client_present == client &&
         f.of(f.fptn).fptn_main_port == HELPER_FPTN_PORT_FIRST &&
         f.of(f.fptn).fptn_failover_port == HELPER_FPTN_PORT_FIRST + 1;
}

void set_every_fptn_option(section_record *s) {
  fptn_options &o = s->fptn;
  o.fptn_sni = "fptn-sni.example.com";
  o.fptn_bypass_method = "reality-yandex-26-4";
  o.fptn_connection_strategy = "dual-rolling-tunnel";
  o.fptn_socks_max_sessions = 640;
  o.fptn_preferred_server = "Example/Server-1";
  o.fptn_exclude_servers = "Russia|Vietnam";
  o.fptn_max_ping = 900;
  o.fptn_switch_tolerance = 250;
  o.fptn_probe_interval = 60;
  o.fptn_mtu_size = 1360;
  o.fptn_state_file = "/etc/kestrelix/fptn-main.state";
  s->failover_fptn_state_file = "/etc/kestrelix/fptn-failover.state";
}

bool helper_soft_failures_preserve_ports() {
  helper_fixture f;
  if (!f.build()) return false;
  helper_plan plan;
  plan.staged_trusttunnel_dir = f.work + "/trusttunnel.d";
  plan.staged_naive_config = f.work + "/naive.json";
  if (!prepare_tt_and_naive(f, plan, true) || !prepare_fptn(f, plan)) return false;
  const uint32_t first_hash = plan.fptn_config_hash;
  set_every_fptn_option(f.fptn);
  if (config_prepare_fptn(f.config.get(), f.results, &plan) != 0 || plan.fptn_config_hash == first_hash) return false;
  // Binaries present, but no file can be written: the ports stay.
  f.config->trusttunnel_path = "/bin/true";
  f.config->naive_path = "/bin/true";
  helper_plan unwritable;
  unwritable.staged_trusttunnel_dir = "/dev/null/trusttunnel.d";
  unwritable.staged_naive_config = "/dev/null/naive.json";
  return prepare_tt_and_naive(f, unwritable, false);
}

// ---- section predicates ----

standalone_section pool_section(const char *type, std::initializer_list<const char *> links) {
  standalone_section s{selftest_section_new("pool"), section_build()};
  if (type) s.section->proxy_config_type = type;
  for (const char *link : links)
    if (ProxyConfigPtr p = proxy_parse_url_labeled(link, nullptr)) s.build.parsed_proxies.push_back(std::move(p));
  return s;
}

void check_predicates(selftest_cases &cases) {
  standalone_section s = pool_section(nullptr, {kVlessLink});
  cases.tally(section_catch_all_eligible(s.section.get()) == 1);
  s.section->connection_type = SECTION_TYPE_BLOCK;
  cases.tally(section_catch_all_eligible(s.section.get()) == 1);
  s.section->parental_control = true;
  cases.tally(section_catch_all_eligible(s.section.get()) == 0);

  standalone_section naive = pool_section(nullptr, {kNaiveLink});
  cases.tally(section_is_naive(naive.section.get(), naive.build) == 1);
  standalone_section vless = pool_section(nullptr, {kVlessLink});
  cases.tally(!vless.build.parsed_proxies.empty() && vless.build.parsed_proxies[0]->type == PROXY_TYPE_VLESS &&
              section_is_naive(vless.section.get(), vless.build) == 0);

  auto subscription_pool = [](const standalone_section &p) { return section_is_subscription_pool(p.section.get(), p.build); };
  auto proxy_pool = [](const standalone_section &p) { return section_is_proxy_pool(p.section.get(), p.build); };
  cases.tally(subscription_pool(pool_section("xray", {kVlessLink})) == 0);
  cases.tally(proxy_pool(pool_section("xray", {kVlessLink, kNaiveLink})) == 1);
  cases.tally(proxy_pool(pool_section("subscription", {})) == 1);
  cases.tally(proxy_pool(pool_section("url", {kVlessLink})) == 0);

  s.build.outbound_tag = "runtime-tag";
  const char *tag = section_get_outbound_tag(s.section.get(), s.build);
  cases.tally(tag && std::strcmp(tag, "runtime-tag") == 0);
}

// ---- tag names ----

std::string member_tag(const char *prefix, const char *name) {
  char tag[SECTION_TAG_MAX] = "";
  section_format_member_tag(prefix, name, tag, sizeof tag);
  return tag;
}

void check_tag_names(selftest_cases &cases) {
  cases.tally(section_format_tag("test") == "test__section");
  cases.tally(selftest_section_dns_tag("test") == "dns-test__section");
  cases.tally(member_tag("endpoint", "test") == "endpoint-test__section");
  cases.tally(member_tag("bootstrap-endpoint", "test") == "bootstrap-endpoint-test__section");
  cases.tally(member_tag("bootstrap", "test") == "bootstrap-test__section");
  char empty[SECTION_TAG_MAX] = "x";
  section_format_dns_tag(nullptr, empty, sizeof empty);
  cases.tally(empty[0] == '\0');
  char untouched[4] = "abc";
  section_format_dns_tag("test", untouched, 0);
}

// ---- failover targets and tags ----

void check_failover(selftest_cases &cases) {
  section_record_ptr s = selftest_section_new("alpha");
  section_build b;
  s->failover_enabled = true;
  b.failover_enabled = true;
  s->failover_use_chain = true;
  s->failover_proxy = "vless://example";
  cases.tally(section_failover_target_kind_valid(s.get()) == 1);
  b.failover_runtime_disabled = true;
  cases.tally(section_failover_active(s.get(), b) == 0);
  b.failover_runtime_disabled = false;

  s->failover_proxy_type = "outbound";
  s->failover_outbound_json = "{\"type\":\"direct\"}";
  s->failover_proxy.reset();
  cases.tally(section_failover_target_configured(s.get()) == 1);
  s->failover_type = "vpn";
  s->failover_interface = "wg0";
  cases.tally(section_failover_target_configured(s.get()) == 1);
  s->failover_interface.reset();
  cases.tally(section_failover_target_configured(s.get()) == 0);

  s->failover_type = "proxy";
  s->failover_proxy_type = "url";
  s->failover_proxy = "vless://example";
  char main_tag[SECTION_TAG_MAX], failover_tag[SECTION_TAG_MAX];
  section_format_main_tag("alpha", main_tag, sizeof main_tag);
  section_format_failover_tag("alpha", failover_tag, sizeof failover_tag);
  cases.tally(std::strcmp(main_tag, "alpha__main") == 0 && std::strcmp(failover_tag, "alpha__failover") == 0);
  cases.tally(section_tag_outside_failover(s.get(), b, main_tag) == 1 &&
              section_tag_outside_failover(s.get(), b, failover_tag) == 1);
  s->failover_use_chain = false;
  cases.tally(section_tag_outside_failover(s.get(), b, main_tag) == 1 &&
              section_tag_outside_failover(s.get(), b, failover_tag) == 0);
  s->failover_type = "vpn";
  s->failover_use_chain = true;
  cases.tally(section_failover_uses_chain(s.get(), b) == 0 && section_tag_outside_failover(s.get(), b, failover_tag) == 0);
  char narrow[8];
  section_format_failover_tag("long-name", narrow, sizeof narrow);
  cases.tally(std::strcmp(narrow, "long-na") == 0);
}

// ---- list targets ----

void check_list_targets(selftest_cases &cases) {
  section_record_ptr s = selftest_section_new("lists");
  s->community_lists = config_list{"messengers"};
  cases.tally(section_has_list_targets(s.get()) == 1);
  s->community_lists_invert = true;
  cases.tally(section_has_list_targets(s.get()) == 0);
  s->user_domains = config_list{"target.example.com"};
  cases.tally(section_has_list_targets(s.get()) == 1);
}

// ---- GeoIP exclusion against FakeIP ----

bool geoip_forces_fakeip_off(const char *cidr) {
  config_record_ptr config = selftest_config_new();
  config->excluded_geoip = config_list{"ru"};
  config->sections.push_back(selftest_section_new("geoip"));
  apply_build build(*config);
  build.global.excluded_geoip_cidrs = cidr ? config_list{cidr} : config_list{};
  sections_force_disable_fakeip_for_geoip(config.get(), build);
  const section_build &b = build.sections[0];
  if (!cidr) return !b.disable_fakeip && !b.runtime_override_code;
  return b.disable_fakeip && contains(b.runtime_override_code, "geoip_force_disable_fakeip");
}

// ---- catch-all resolution ----

bool catch_all_resolution() {
  config_record_ptr config = selftest_config_new();
  section_record_ptr before = selftest_section_new("before");
  before->no_sniff = true;
  section_record_ptr terminal = selftest_section_new("terminal");
  terminal->per_section_tproxy = true;
  terminal->no_sniff = true;
  terminal->catch_all = true;
  section_record_ptr after = selftest_section_new("after");
  after->connection_type = SECTION_TYPE_VPN;
  section_record *b = before.get(), *t = terminal.get(), *a = after.get();
  config->sections.push_back(std::move(before));
  config->sections.push_back(std::move(terminal));
  config->sections.push_back(std::move(after));
  const apply_build unresolved(*config);
  if (config_find_catch_all_section(config.get(), unresolved) != t || sections_resolve_catch_all(config.get()) != t)
    return false;
  const bool before_ok = b->enabled && b->disable_fakeip && !b->no_sniff && b->load_marks.runtime_overridden;
  const bool terminal_ok = t->enabled && t->disable_fakeip && !t->per_section_tproxy && !t->no_sniff &&
                           t->load_marks.runtime_overridden &&
                           contains(t->load_marks.runtime_override_code, "catch_all_disable_fakeip") &&
                           contains(t->load_marks.runtime_override_code, "catch_all_shared_ingress");
  const bool after_ok = !a->enabled && a->load_marks.runtime_disabled && text_set(a->load_marks.runtime_disabled_reason);
  return before_ok && terminal_ok && after_ok;
}

}  // namespace

const std::vector<helper_port_pool_row> &selftest_helper_port_pool_rows() {
  // The pool edges on both sides, and the xray bridges between them.
  static const std::vector<helper_port_pool_row> rows = {
      {20099, false}, {20100, true}, {20199, true}, {20200, false}, {20699, false}, {20700, true}, {20709, true},
      {20710, false}, {19999, false}};
  return rows;
}

bool selftest_helper_port_pool_case(selftest_cases &cases, const std::vector<helper_port_pool_row> &rows) {
  for (const helper_port_pool_row &row : rows)
    if (helper_port_in_local_pool(row.port) != row.local_pool) {
      cases.fail("bootstrap soft readiness is limited to local helper port pools");
      cases.detail("port %d %s a local helper pool", row.port, row.local_pool ? "is outside" : "counts as");
      return false;
    }
  return cases.check(true, "bootstrap soft readiness is limited to local helper port pools");
}

int selftests_section_utils() {
  selftest_cases cases;
  cases.check(helper_soft_failures_preserve_ports(),
              "TrustTunnel, Naive, and FPTN preparation preserves helper ports on soft failures");
  // The reconcile that would show this policy stops and starts the router's
  // own helper processes, so it is reported, never passed unchecked.
  cases.skip("helper lifecycle failures preserve Xray fatal and local-helper soft policy (checking it would restart "
             "this router's helpers)");
  selftest_helper_port_pool_case(cases, selftest_helper_port_pool_rows());
  check_predicates(cases);
  check_tag_names(cases);
  check_failover(cases);
  check_list_targets(cases);
  if (!geoip_forces_fakeip_off(nullptr)) cases.fail("unavailable excluded GeoIP does not disable FakeIP");
  if (!geoip_forces_fakeip_off("192.0.2.0/24")) cases.fail("loaded excluded GeoIP disables FakeIP");
  cases.tally(catch_all_resolution());
  return cases.summary("section_utils");
}
