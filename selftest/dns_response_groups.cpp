// The dns_response_parser and outbound_diagnostics groups: the DNS answer
// parser, the runtime DNS fallback probe plan with its health inbound, the
// concurrent test-host pool, and how outbound probe targets are found for a
// section's chain, failover backup and main endpoint. Runtime views, status
// and Clash API documents are literal fixtures, never the live runtime.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cli/check_outbounds.h"
#include "cli/dns_available_check.h"
#include "cli/dns_fallback_plan.h"
#include "cli/outbound_probe_runner.h"
#include "cli/outbound_probe_target.h"
#include "core/json_helpers.h"
#include "dns/dns_client.h"
#include "dns/dns_probe_pool.h"
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"
#include "singbox/singbox_runtime_view.h"

namespace {

bool text_is(json_object *obj, const char *key, const char *expected) {
  const char *value = json_get_string(obj, key);
  return value && std::strcmp(value, expected) == 0;
}

// ---- dns_response_parser ----

// A response for "a.test" A: two CNAME answers pointing back at the question
// name, then the A record 216.24.57.9; every owner is a compression pointer.
constexpr uint8_t kDnsResponse[] = {
    0xAB, 0xCD, 0x81, 0x80, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,  // header
    0x01, 'a',  0x04, 't',  'e',  's',  't',  0x00, 0x00, 0x01, 0x00, 0x01,  // question
    0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x02, 0xC0, 0x0C,  // CNAME
    0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x02, 0xC0, 0x0C,  // CNAME
    0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 216,  24,   57, 9,  // A
};
static_assert(sizeof kDnsResponse == 68);

constexpr const char *kRuntimeViewFixture = R"({
  "dns": {
    "servers": [
      {"tag": "dns-main-runtime", "type": "fallback", "servers": ["dns-main", "fallback-doh", "fallback-dot"]},
      {"tag": "fallback-doh", "type": "https", "server": "dns.google", "server_port": 443, "path": "/dns-query",
       "detour": "Proxy__section"},
      {"tag": "fallback-dot", "type": "tls", "server": "one.one.one.one", "server_port": 853},
      {"tag": "dns-SectionA__section-runtime", "type": "fallback",
       "servers": ["dns-SectionA__section", "dns-SectionA__section-runtime-1", "dns-SectionA__section-runtime-2"]},
      {"tag": "dns-SectionA__section-runtime-1", "type": "https", "server": "doh.example.com", "server_port": 443},
      {"tag": "dns-SectionA__section-runtime-2", "type": "quic", "server": "doq.example.net", "server_port": 853},
      {"tag": "dns-recovery-bootstrap-test", "type": "h3", "server": "1.1.1.1", "server_port": 443}
    ],
    "rules": [{"inbound": "dns-recovery-bootstrap-probe-test", "server": "dns-recovery-bootstrap-test"}]
  },
  "inbounds": [
    {"tag": "dns-fallback-main-probe-1", "listen": "127.0.0.51", "listen_port": 11300},
    {"tag": "dns-recovery-bootstrap-probe-test", "listen": "127.0.0.49", "listen_port": 11234}
  ]
})";

int selftests_dns_fallback_layout() {
  singbox_runtime_view view;
  view.root = json_parse_object_strict(kRuntimeViewFixture);
  if (!view.root) return -1;
  dns_fallback_probe_entry entries[2];
  const size_t n = cli_diagnostics_dns_fallback_plan(&view, "dns-main-runtime", "dns-main", true, entries, 2);
  bool ok = n == 2 && entries[0].server.tag == "fallback-doh" && entries[0].probe_port == 11300 &&
            entries[0].probe_inbound && entries[1].server.tag == "fallback-dot" && entries[1].probe_port == 11301 &&
            !entries[1].probe_inbound;
  int port = 0;
  ok = ok && cli_diagnostics_find_dns_health_inbound(&view, "dns-recovery-bootstrap-test", "direct-out", &port) == 1 &&
       port == 11234 &&
       cli_diagnostics_find_dns_health_inbound(&view, "dns-recovery-bootstrap-test", "Proxy__section", &port) == 0;
  json_ptr entries_json = ok ? cli_diagnostics_dns_fallback_entries_json(entries, n) : nullptr;
  ok = ok && entries_json && json_object_array_length(entries_json.get()) == 2 &&
       text_is(json_object_array_get_idx(entries_json.get(), 0), "type", "doh");
  json_ptr plan = cli_diagnostics_dns_fallback_plan_json(&view, "SectionA");
  ok = ok && plan && json_object_is_type(plan.get(), json_type_array) && json_object_array_length(plan.get()) == 2 &&
       text_is(json_object_array_get_idx(plan.get(), 0), "server", "doh.example.com");
  singbox_runtime_config_free(&view);
  return ok ? 0 : -1;
}

// The pool asks every host at once and the first answered host in list
// order wins: the second host answers only after the third one has been
// asked (it would wait out its time-out if the pool asked one at a time),
// and the third, faster, host must not win over it.
struct pool_script {
  std::mutex lock;
  std::condition_variable changed;
  bool third_asked = false;
};

constexpr auto kPoolAskedWait = std::chrono::seconds(20);

int pool_query(const char *host, int, char *out, size_t size, void *user) {
  auto *s = static_cast<pool_script *>(user);
  const std::string name = host ? host : "";
  if (name == "first.example.com") return -1;
  if (name == "third.example.com") {
    {
      std::lock_guard<std::mutex> guard(s->lock);
      s->third_asked = true;
    }
    s->changed.notify_all();
    snprintf(out, size, "192.0.2.3");
    return 0;
  }
  std::unique_lock<std::mutex> guard(s->lock);
  if (!s->changed.wait_for(guard, kPoolAskedWait, [s] { return s->third_asked; })) return -1;
  snprintf(out, size, "192.0.2.2");
  return 0;
}

int dns_probe_host_list_selftest() {
  pool_script script;
  const std::vector<std::string> hosts = {"first.example.com", "second.example.com", "third.example.com"};
  char answer[64] = "", host[64] = "";
  const int rc = dns_probe_pool_run(hosts, pool_query, &script, answer, sizeof answer, host, sizeof host);
  return rc == 0 && std::string(answer) == "192.0.2.2" && std::string(host) == "second.example.com" ? 0 : -1;
}

// ---- outbound_diagnostics ----

constexpr const char *kEngineOutbounds = R"([
  {"tag": "detour_proxy-chain", "type": "socks", "server": "127.0.0.1", "server_port": 12345},
  {"tag": "proxy-chain__failover", "type": "hysteria2", "server": "127.0.0.2", "server_port": 23456},
  {"tag": "detour_vpn-chain", "type": "direct", "bind_interface": "wg-chain"},
  {"tag": "vpn-pool__main", "type": "direct", "bind_interface": "wg-main"},
  {"tag": "vpn-pool__extra", "type": "direct", "bind_interface": "awg-extra"}
])";

constexpr const char *kChainHost = "chain.example.com";
constexpr const char *kFailoverHost = "failover.example.com";

constexpr const char *kStatusDocument = R"({
  "proxy-chain": {
    "applied_connection_type": "proxy", "applied_chain_type": "proxy",
    "outbound_probe_targets": {
      "detour_proxy-chain": {"server": "chain.example.com", "port": 443, "protocol": "vless", "socktype": 1},
      "proxy-chain__failover": {"server": "failover.example.com", "port": 8443, "protocol": "hysteria2", "socktype": 2}
    },
    "failover_runtime_configured": true, "applied_failover_type": "proxy", "failover_backup_tag": "proxy-chain__failover"
  },
  "vpn-chain": {"applied_connection_type": "proxy", "applied_chain_type": "vpn", "applied_chain_interface": "wg-chain"},
  "vpn-pool": {"applied_connection_type": "vpn", "wrapper_tag": "vpn-pool__section",
               "primary_outbound_tag": "vpn-pool__main", "applied_extra_vpn_interfaces_enabled": true}
})";

constexpr const char *kClashProxies =
    R"({"proxies": {"vpn-pool__section": {"now": "vpn-pool__auto"}, "vpn-pool__auto": {"now": "vpn-pool__extra"}}})";

struct outbound_fixtures {
  json_ptr outbounds = json_parse_strict(kEngineOutbounds);
  json_ptr empty_outbounds = json_parse_strict("[]");
  json_ptr status = json_parse_object_strict(kStatusDocument);
  json_ptr clash = json_parse_object_strict(kClashProxies);
  bool ok() const { return outbounds && empty_outbounds && status && clash; }
};

bool filter_counters_sum(std::vector<std::string> &faults) {
  json_ptr total = json_parse_object_strict(R"({"seen":2,"allowed":1,"excluded":1})");
  json_ptr added = json_parse_object_strict(R"({"seen":3,"allowed":2,"excluded":1})");
  if (!total || !added) return false;
  cli_diagnostics_add_filter_counters(total.get(), added.get());
  auto counter = [&total](const char *key) {
    json_object *v = json_member(total.get(), key);
    return v ? json_object_get_int64(v) : -1;
  };
  const bool ok = counter("seen") == 5 && counter("allowed") == 3 && counter("excluded") == 2;
  if (!ok) faults.emplace_back("filter counters do not sum");
  return ok;
}

void check_chain_targets(const outbound_fixtures &f, std::vector<std::string> &faults) {
  outbound_probe_target chain;
  outbound_probe_target_init(&chain, "proxy-chain");
  if (outbound_probe_target_from_section(f.status.get(), f.empty_outbounds.get(), "proxy-chain", &chain) != 0)
    faults.emplace_back("a chain target without its engine outbound");
  outbound_probe_target_init(&chain, "proxy-chain");
  if (outbound_probe_target_from_section(f.status.get(), f.outbounds.get(), "proxy-chain", &chain) != 1) {
    faults.emplace_back("no chain target for proxy-chain");
  } else {
    chain.reachable = PROBE_REACHABLE;
    chain.latency_ms = 12;
    json_ptr j(outbound_probe_target_to_json(&chain));
    if (!text_is(j.get(), "type", "proxy") || !text_is(j.get(), "server", kChainHost) || json_member(j.get(), "interface"))
      faults.emplace_back("chain target of proxy-chain: " + json_to_text(j.get()));
  }
  outbound_probe_target vpn;
  outbound_probe_target_init(&vpn, "vpn-chain");
  if (outbound_probe_target_from_section(f.status.get(), f.outbounds.get(), "vpn-chain", &vpn) != 1) {
    faults.emplace_back("no chain target for vpn-chain");
  } else {
    vpn.reachable = PROBE_UNREACHABLE;
    vpn.latency_ms = 0;
    json_ptr j(outbound_probe_target_to_json(&vpn));
    if (!text_is(j.get(), "type", "vpn") || !text_is(j.get(), "interface", "wg-chain") || json_member(j.get(), "server"))
      faults.emplace_back("chain target of vpn-chain: " + json_to_text(j.get()));
  }
}

void check_failover_target(const outbound_fixtures &f, std::vector<std::string> &faults) {
  outbound_probe_target backup;
  outbound_probe_target_init(&backup, "proxy-chain");
  if (outbound_probe_target_failover_backup(f.status.get(), f.outbounds.get(), "proxy-chain", &backup) != 1 ||
      backup.server != kFailoverHost || backup.port != 8443) {
    faults.emplace_back("failover backup of proxy-chain: " + backup.server + ":" + std::to_string(backup.port));
  } else {
    backup.reachable = PROBE_NOT_PROBED;
    json_ptr j(outbound_probe_target_to_json(&backup));
    if (!text_is(j.get(), "probe_mode", "udp_unchecked")) faults.emplace_back("unprobed UDP backup: " + json_to_text(j.get()));
  }
  outbound_probe_target none;
  outbound_probe_target_init(&none, "proxy-chain");
  if (outbound_probe_target_failover_backup(f.status.get(), f.empty_outbounds.get(), "proxy-chain", &none) != 0)
    faults.emplace_back("a failover backup without its engine outbound");
}

void check_main_endpoint(const outbound_fixtures &f, std::vector<std::string> &faults) {
  std::string type;
  probe_endpoint main;
  fptn_client_socket_probe(f.clash.get(), f.status.get(), f.outbounds.get(), "vpn-pool", &type, &main);
  if (type != "vpn" || !main.server.empty() || main.port != 0 || main.protocol != "vpn" || main.interface != "awg-extra")
    faults.emplace_back("main endpoint of vpn-pool: type=" + type + " interface=" + main.interface +
                        " protocol=" + main.protocol);
}

void check_resolution(std::vector<std::string> &faults) {
  struct row {
    const char *type, *server;
    int port;
    bool resolved;
  } rows[] = {
      {"proxy", "localhost", 443, true},
      {"proxy", "localhost", 8443, true},
      {"proxy", "192.0.2.1", 443, true},
      {"vpn", "", 0, false},
  };
  std::vector<outbound_probe_target> targets(std::size(rows));
  std::vector<outbound_probe_target *> batch;
  for (size_t i = 0; i < targets.size(); ++i) {
    outbound_probe_target_init(&targets[i], "endpoint-resolve");
    targets[i].type = rows[i].type;
    targets[i].server = rows[i].server;
    targets[i].port = rows[i].port;
    batch.push_back(&targets[i]);
  }
  outbound_probe_resolve_endpoints(batch.data(), batch.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].addrs.empty() == rows[i].resolved)
      faults.emplace_back(std::string("resolution of ") + rows[i].type + " " + rows[i].server);
    outbound_probe_target_free_addrs(&targets[i]);
  }
}

int selftests_outbound_probe_mapping(std::vector<std::string> &faults) {
  outbound_fixtures f;
  if (!f.ok()) {
    faults.emplace_back("fixture documents could not be parsed");
    return -1;
  }
  filter_counters_sum(faults);
  check_chain_targets(f, faults);
  check_failover_target(f, faults);
  check_main_endpoint(f, faults);
  check_resolution(faults);
  return faults.empty() ? 0 : -1;
}

}  // namespace

int selftests_dns_response_parser() {
  selftest_cases cases;
  const char *parser_label = "DNS response parser follows CNAME answers to requested address records";
  char address[16] = "";
  if (dns_parse_response_address(kDnsResponse, sizeof kDnsResponse, 1, address, sizeof address) != 0 ||
      std::string(address) != "216.24.57.9") {
    cases.fail("%s", parser_label);
    return 1;
  }
  if (!cases.check(selftests_dns_fallback_layout() == 0, "DNS fallback diagnostics follow applied runtime layout"))
    return 1;
  if (!cases.check(dns_probe_host_list_selftest() == 0, "DNS probe pool runs concurrently and keeps selection order"))
    return 1;
  cases.check(true, "%s", parser_label);
  return 0;
}

int selftests_outbound_diagnostics() {
  selftest_cases cases;
  std::vector<std::string> faults;
  const bool ok = selftests_outbound_probe_mapping(faults) == 0;
  if (!cases.check(ok, "Outbound diagnostics preserve main/chain/failover probe mapping"))
    for (const auto &fault : faults) cases.detail("%s", fault.c_str());
  return ok ? 0 : 1;
}
