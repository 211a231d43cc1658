#include "config/apply_build.h"
#include "selftest/xray_bridge_port_pool_cases.h"

#include <string>

#include "config/config_record.h"
#include "selftest/case_report.h"
#include "selftest/proxy_fixtures.h"
#include "singbox/section_proxy_runtime.h"
#include "xray/xray_bridge_runtime.h"

namespace {

struct bridge_fixture_role {
  const char *server;
  const char *uuid;
  uint32_t role;
};

constexpr bridge_fixture_role kBootstrap = {"bootstrap.example.com", "11111111-1111-4111-8111-111111111111",
                                            PROXY_ROLE_PLAIN};
constexpr bridge_fixture_role kPoolMember = {"section.example.com", "22222222-2222-4222-8222-222222222222",
                                             PROXY_ROLE_PLAIN};
constexpr bridge_fixture_role kFailover = {"failover.example.com", "33333333-3333-4333-8333-333333333333",
                                           PROXY_ROLE_FAILOVER};
constexpr bridge_fixture_role kChain = {"chain.example.com", "44444444-4444-4444-8444-444444444444", PROXY_ROLE_CHAIN};

constexpr const char *kBootstrapSection = "bootstrap-whitelist";
constexpr const char *kTestSection = "test-section";
constexpr uint32_t kPortFirst = XRAY_BRIDGE_PORT_FIRST;

// A vless proxy over TCP with TLS that force_xray sends to an xray bridge.
ProxyConfigPtr bridge_proxy(const bridge_fixture_role &r) {
  ProxyConfigPtr p = proxy_config_new();
  if (!p) return nullptr;
  p->type = PROXY_TYPE_VLESS;
  p->port = 443;
  p->transport.value = "tcp";
  p->security.value = "tls";
  p->force_xray = true;
  p->server = r.server;
  p->sni = r.server;
  p->uuid = r.uuid;
  p->role = r.role;
  selftests_fixture_finalize(p.get());
  return p;
}

section_record_ptr bridge_section(const char *name) {
  section_record_ptr s(new section_record{});
  s->uci_name = name;
  s->enabled = true;
  return s;
}

struct shared_pool_fixture {
  standalone_section bootstrap{bridge_section(kBootstrapSection), section_build()};
  config_record config;
  apply_build results;
  ProxyConfig *bootstrap_proxy = nullptr;
  ProxyConfig *member = nullptr;
  ProxyConfig *failover = nullptr;
  ProxyConfig *chain = nullptr;

  bool build() {
    bootstrap.build.parsed_proxies.push_back(bridge_proxy(kBootstrap));
    section_record_ptr test = bridge_section(kTestSection);
    test->failover_configured = true;
    test->failover_enabled = true;
    config.sections.push_back(std::move(test));
    results = apply_build(config);
    section_build &test_build = results.sections.back();
    test_build.parsed_proxies.push_back(bridge_proxy(kPoolMember));
    test_build.failover_proxy_record = bridge_proxy(kFailover);
    test_build.chain_proxy_record = bridge_proxy(kChain);
    bootstrap_proxy = bootstrap.build.parsed_proxies[0].get();
    member = test_build.parsed_proxies[0].get();
    failover = test_build.failover_proxy_record.get();
    chain = test_build.chain_proxy_record.get();
    return bootstrap_proxy && member && failover && chain;
  }
};

struct pool_run {
  uint32_t next_port = kPortFirst;
  bool any_xray = false;
  int overflow = 0;
  int traversal = 0;
  selftests_bridge_visit visit;
};

void run_pool(config_record *config, apply_build &build, standalone_section *extra, bool mark, pool_run *run) {
  section_proxy_runtime_assign_xray_ports(config, build, extra, &run->next_port, &run->any_xray, &run->overflow);
  run->visit.mark = mark;
  run->traversal =
      section_proxy_runtime_for_each_proxy(config, build, extra, selftests_bridge_visit_mark_reused, &run->visit);
}

void detail_run(selftest_cases &cases, const pool_run &run) {
  cases.detail("traversal=%d visited=%u next_port=%u any_xray=%d overflow=%d", run.traversal, run.visit.count,
               run.next_port, run.any_xray, run.overflow);
}

bool shared_pool_case(selftest_cases &cases, shared_pool_fixture &f) {
  static constexpr const char *kLabel =
      "bootstrap and section Xray bridges share one port pool and lifecycle traversal";
  pool_run run;
  run_pool(&f.config, f.results, &f.bootstrap, true, &run);
  const ProxyConfig *order[] = {f.bootstrap_proxy, f.member, f.failover, f.chain};
  bool ports_ok = true;
  for (size_t i = 0; i < 4; ++i)
    ports_ok = ports_ok && order[i]->xray_bridge_port == static_cast<int32_t>(kPortFirst + i) &&
               proxy_xray_bridge_ready(order[i]);
  const int port_check = section_proxy_runtime_check_xray_ports(&f.config, f.results, &f.bootstrap);
  const bool passed = run.traversal == 1 && run.visit.count == 4 && run.any_xray && run.overflow == 0 &&
                      run.next_port == kPortFirst + 4 && ports_ok && port_check == 1;
  if (!cases.check(passed, "%s", kLabel)) {
    detail_run(cases, run);
    for (const ProxyConfig *p : order)
      cases.detail("%s port=%d bridge_state=%d", p->server.c_str(), p->xray_bridge_port, p->xray_bridge_state);
    cases.detail("port_check=%d", port_check);
  }
  return passed;
}

// The configuration now holds a section of the bootstrap carrier's own name:
// the carrier handed in beside it must be neither numbered nor walked.
bool embedded_bootstrap_case(selftest_cases &cases, shared_pool_fixture &f) {
  static constexpr const char *kLabel = "embedded bootstrap Xray section is accounted exactly once";
  section_record_ptr copy = bridge_section(kBootstrapSection);
  f.config.sections.clear();
  f.config.sections.push_back(std::move(copy));
  f.results = apply_build(f.config);
  f.results.sections.back().parsed_proxies.push_back(bridge_proxy(kBootstrap));
  const ProxyConfig *copy_proxy = f.results.sections.back().parsed_proxies[0].get();
  f.bootstrap_proxy->xray_bridge_port = 0;
  f.bootstrap_proxy->xray_bridge_state = XRAY_BRIDGE_NONE;

  pool_run run;
  run_pool(&f.config, f.results, &f.bootstrap, false, &run);
  const int port_check = section_proxy_runtime_check_xray_ports(&f.config, f.results, &f.bootstrap);
  const bool passed = copy_proxy && run.traversal == 1 && run.visit.count == 1 && run.next_port == kPortFirst + 1 &&
                      copy_proxy->xray_bridge_port == static_cast<int32_t>(kPortFirst) &&
                      f.bootstrap_proxy->xray_bridge_port == 0 && port_check == 1;
  if (!cases.check(passed, "%s", kLabel)) {
    detail_run(cases, run);
    cases.detail("configured copy port=%d, outside carrier port=%d, port_check=%d",
                 copy_proxy ? copy_proxy->xray_bridge_port : -1, f.bootstrap_proxy->xray_bridge_port, port_check);
  }
  return passed;
}

}  // namespace

int selftests_bridge_visit_mark_reused(ProxyConfig *proxy, const section_record *, void *data) {
  auto *visit = static_cast<selftests_bridge_visit *>(data);
  if (!proxy || !visit) return 0;
  ++visit->count;
  if (visit->mark && proxy_has_xray_bridge_port(proxy)) proxy->xray_bridge_state = XRAY_BRIDGE_LIVE;
  return 1;
}

int selftests_xray_bridge_port_pool() {
  selftest_cases cases;
  shared_pool_fixture fixture;
  if (!fixture.build()) {
    cases.fail("bootstrap and section Xray bridges share one port pool and lifecycle traversal");
    cases.detail("the bridge fixture proxies could not be built");
    return cases.failures();
  }
  shared_pool_case(cases, fixture);
  embedded_bootstrap_case(cases, fixture);
  return cases.failures();
}
