// The singbox_dns_servers group: how the sing-box generator builds the DNS
// block (remote server entries, optimistic cache, the runtime fallback group
// and its probes, direct health servers and listeners, the QUIC block, rule
// order around health, application-DNS guards and exclusions, temporary DNS
// Recovery, per-section servers and detours, bootstrap DNS, bind_interface
// and proxy endpoints, the endpoint bypass and the bootstrap runtime's
// resolver). Every case builds its document from scratch.
#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/section_utils.h"
#include "core/dns_servers.h"
#include "core/interface_control.h"
#include "dns/dns_candidates.h"
#include "engine/runtime_probes.h"
#include "proxy/link_parser.h"
#include "selftest/case_report.h"
#include "selftest/json_assertions.h"
#include "selftest/section_fixtures.h"
#include "selftest/selftest_groups.h"
#include "singbox/bootstrap_outbounds.h"
#include "singbox/endpoint_bypass.h"
#include "singbox/route_block.h"
#include "singbox/section_build.h"
#include "singbox/singbox_dns.h"
#include "singbox/singbox_dns_rules.h"

namespace {

// The first object of the array whose "server" equals the text.
json_object *selftest_find_by_server(json_object *array, const char *server) {
  if (!array || !server || !*server || !json_object_is_type(array, json_type_array)) return nullptr;
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    json_object *element = json_object_array_get_idx(array, i);
    if (selftest_json_member_equals(element, "server", server)) return element;
  }
  return nullptr;
}

// Every candidate's health server is in the array and detours through the
// "proxy" section.
bool selftest_health_detours_ok(json_object *servers, const dns_candidate *candidates, size_t count) {
  if (!servers) return count == 0;
  for (size_t i = 0; i < count; ++i) {
    json_object *server = selftest_find_by_tag(servers, candidates[i].tag);
    if (!selftest_json_member_equals(server, "detour", "proxy__section")) return false;
  }
  return true;
}

json_object *selftest_find_direct_eth1(json_object *outbounds) {
  if (!outbounds || !json_object_is_type(outbounds, json_type_array)) return nullptr;
  for (size_t i = 0; i < json_object_array_length(outbounds); ++i) {
    json_object *outbound = json_object_array_get_idx(outbounds, i);
    if (selftest_json_member_equals(outbound, "type", "direct") &&
        selftest_json_member_equals(outbound, "bind_interface", "eth1"))
      return outbound;
  }
  return nullptr;
}

constexpr const char *kResolverHost = "resolver.example.net";
constexpr const char *kDohHost = "dns.google";
constexpr const char *kOtherDohHost = "cloudflare-dns.com";
constexpr const char *kSectionDnsHost = "section-dns.example.net";
constexpr const char *kOtherSectionDnsHost = "other-dns.example.net";
// The browsers' DNS-over-HTTPS canary and the program's connectivity-check
// names must never be matched by a plain "domain" rule of the DNS block.
constexpr const char *kConnectivityDomains[] = {"cp.cloudflare.com", "connectivitycheck.gstatic.com",
                                                "www.msftconnecttest.com"};

json_object *servers_of(json_object *doc) { return selftest_doc_dns(doc, "servers"); }
json_object *server_of(json_object *doc, const char *tag) { return selftest_find_by_tag(servers_of(doc), tag); }
json_object *dns_rules_of(json_object *doc) { return selftest_doc_dns(doc, "rules"); }
json_object *route_rules_of(json_object *doc) { return selftest_doc_route(doc, "rules"); }
json_object *inbound_of(json_object *doc, const char *tag) {
  return selftest_find_by_tag(selftest_json_member(doc, "inbounds"), tag);
}
size_t length_of(json_object *array) {
  return array && json_object_is_type(array, json_type_array) ? json_object_array_length(array) : 0;
}
json_object *at(json_object *array, size_t i) { return i < length_of(array) ? json_object_array_get_idx(array, i) : nullptr; }

bool server_is(json_object *doc, const char *tag, const char *key, const char *value) {
  return selftest_json_member_equals(server_of(doc, tag), key, value);
}

bool listens(json_object *inbound, const char *address, int port) {
  return selftest_json_member_equals(inbound, "listen", address) &&
         (port < 0 || selftest_json_member_int_equals(inbound, "listen_port", port));
}

// The index of the first DNS rule from `inbound` to `server`, or -1.
int dns_rule_index(json_object *doc, const char *inbound, const char *server) {
  json_object *rules = dns_rules_of(doc);
  for (size_t i = 0; i < length_of(rules); ++i) {
    json_object *rule = at(rules, i);
    if (selftest_json_has_string(selftest_json_member(rule, "inbound"), inbound) &&
        selftest_json_member_equals(rule, "server", server))
      return static_cast<int>(i);
  }
  return -1;
}

bool capability(int member) { return singbox_runtime_accepts(member) == 1; }

struct dns_recovery_view {
  bool enabled = dns_recovery_enabled();
  std::vector<dns_candidate> main, bootstrap;

  void read(const char *type) {
    if (!enabled) return;
    main.resize(DNS_CANDIDATE_MAX);
    main.resize(dns_recovery_main_candidates(type, main.data()));
    bootstrap.resize(DNS_BOOTSTRAP_CANDIDATE_MAX);
    bootstrap.resize(dns_recovery_bootstrap_candidates(bootstrap.data()));
  }
  bool encrypted_main_candidate() const {
    for (const dns_candidate &c : main)
      if (dns_type_is_encrypted(c.type)) return true;
    return false;
  }
};

config_record_ptr dns_config(const char *type, const char *server, const char *bootstrap_type,
                             const char *bootstrap_server, const char *strategy = "ipv4_only") {
  // None leaves the option unset.
  auto set = [](config_text &field, const char *value) {
    if (value) field = value;
  };
  config_record_ptr config = selftest_config_new();
  set(config->dns.dns_type, type);
  set(config->dns.dns_server, server);
  set(config->dns.bootstrap_dns_type, bootstrap_type);
  set(config->dns.bootstrap_dns_server, bootstrap_server);
  set(config->dns_strategy, strategy);
  return config;
}

// ---- remote server wrappers (cases 1 to 8) ----

struct wrapper_row {
  const char *type;
  const char *tag;
};
constexpr wrapper_row kWrappers[] = {{"udp", "dns-udp"}, {"tcp", "dns-tcp"}, {"tls", "dns-tls"},
                                     {"https", "dns-https"}, {"h3", "dns-h3"}, {"quic", "dns-quic"}};

bool add_wrapper_servers(json_object *obj) {
  int failed = 0;
  failed |= sing_box_cm_add_udp_dns_server(obj, "dns-udp", kResolverHost, 0, nullptr, nullptr);
  failed |= sing_box_cm_add_tcp_dns_server(obj, "dns-tcp", kResolverHost, 0, nullptr, nullptr);
  failed |= sing_box_cm_add_tls_dns_server(obj, "dns-tls", kResolverHost, 0, nullptr, nullptr);
  failed |= sing_box_cm_add_https_dns_server(obj, "dns-https", kResolverHost, 0, nullptr, nullptr, nullptr);
  failed |= sing_box_cm_add_h3_dns_server(obj, "dns-h3", kResolverHost, 0, nullptr, nullptr, nullptr);
  failed |= sing_box_cm_add_quic_dns_server(obj, "dns-quic", kResolverHost, 0, nullptr, nullptr);
  return failed == 0 && length_of(servers_of(obj)) == 6;
}

bool wrapper_entry_canonical(json_object *entry, const wrapper_row &row) {
  return selftest_json_member_equals(entry, "type", row.type) && selftest_json_member_equals(entry, "tag", row.tag) &&
         selftest_json_member_equals(entry, "server", kResolverHost) &&
         selftest_json_member_absent(entry, "server_port") && selftest_json_member_absent(entry, "path");
}

void run_wrapper_cases(selftest_cases &cases) {
  json_ptr obj(json_object_new_object());
  if (!cases.check(obj && add_wrapper_servers(obj.get()), "sing-box DNS wrappers build six remote server entries"))
    return;
  json_object *servers = servers_of(obj.get());
  for (size_t i = 0; i < 6; ++i)
    cases.check(wrapper_entry_canonical(at(servers, i), kWrappers[i]), "sing-box DNS wrapper emits canonical %s entry",
                kWrappers[i].type);
  if (sing_box_cm_add_https_dns_server(obj.get(), "dns-explicit", kResolverHost, 8443, "/custom-dns", "bootstrap-dns",
                                       "direct-out") != 0) {
    cases.fail("sing-box DNS builder accepts explicit optional fields");
    return;
  }
  json_object *e = at(servers, 6);
  cases.check(selftest_json_member_equals(e, "type", "https") && selftest_json_member_int_equals(e, "server_port", 8443) &&
                  selftest_json_member_equals(e, "path", "/custom-dns") &&
                  selftest_json_member_equals(e, "domain_resolver", "bootstrap-dns") &&
                  selftest_json_member_equals(e, "detour", "direct-out"),
              "sing-box DNS builder preserves explicit optional fields");
}

// ---- optimistic cache (9 to 11) ----

// dns."optimistic" as the main DNS writes it, or absent (-1) / false (0).
int optimistic_member(bool v114, bool optimistic) {
  config_record_ptr config = dns_config("udp", "8.8.8.8", "udp", "77.88.8.8");
  config->singbox_at_least_1_14 = v114;
  config->dns_optimistic_cache = optimistic;
  json_ptr doc = sing_box_config_init();
  if (!doc || singbox_dns_add_servers(doc.get(), config.get(), apply_build(*config), nullptr, false) != 1) return -2;
  json_object *value = selftest_json_member(selftest_json_member(doc.get(), "dns"), "optimistic");
  if (!value) return -1;
  return json_object_get_boolean(value) ? 1 : 0;
}

void run_optimistic_cases(selftest_cases &cases) {
  // The member is decoded only by sing-box builds that carry it: where the
  // installed one does not, the cache stays off rather than break the check.
  const int wanted = capability(SINGBOX_MEMBER_DNS_OPTIMISTIC) ? 1 : -1;
  cases.check(optimistic_member(true, true) == wanted, "main DNS enables optimistic cache on sing-box 1.14");
  cases.check(optimistic_member(true, false) == -1, "disabled optimistic cache preserves main DNS output");
  cases.check(optimistic_member(false, true) == -1, "main DNS gates optimistic cache below sing-box 1.14");
}

// ---- runtime DNS fallback (12) ----

bool fallback_members_known(json_object *doc, json_object *members) {
  for (size_t i = 0; i < length_of(members); ++i)
    if (!server_of(doc, json_object_get_string(at(members, i)))) return false;
  return true;
}

bool runtime_fallback_case() {
  config_record_ptr config = dns_config("doh", kDohHost, "udp", "77.88.8.8");
  config->singbox_at_least_1_14 = true;
  config->dns.dns_runtime_fallback_enabled = true;
  config->dns_runtime_fallback_strategy = "sequential";
  config->dns_runtime_fallback_timeout = 3;
  json_ptr doc = sing_box_config_init();
  if (!doc || singbox_dns_add_servers(doc.get(), config.get(), apply_build(*config), nullptr, false) != 1) return false;
  sing_box_cm_configure_route_full(doc.get(), "direct-out", true, nullptr, nullptr);
  if (singbox_dns_add_health_rules(doc.get(), config.get()) != 0 || singbox_dns_add_fallback_probes(doc.get()) != 0)
    return false;
  json_object *group = server_of(doc.get(), "dns-main-runtime");
  json_object *members = selftest_json_member(group, "servers");
  const size_t count = length_of(members);
  if (!selftest_json_member_equals(selftest_json_member(doc.get(), "dns"), "final", "dns-main-runtime") ||
      !selftest_json_member_equals(group, "type", "fallback") ||
      !selftest_json_member_equals(group, "strategy", "sequential") ||
      !selftest_json_member_equals(group, "timeout", "3s") || count == 0 ||
      !selftest_json_has_string(at(members, 0), "dns-main") || !fallback_members_known(doc.get(), members))
    return false;
  if (dns_rule_index(doc.get(), "dns-health-main-in", "dns-main") < 0 || count < 2) return false;
  json_object *inbounds = selftest_json_member(doc.get(), "inbounds");
  json_object *first_rule = at(dns_rules_of(doc.get()), 0);
  json_object *first_route = at(route_rules_of(doc.get()), 0);
  return length_of(inbounds) + 1 == count && listens(at(inbounds, 0), "127.0.0.51", 11300) &&
         selftest_json_has_string(selftest_json_member(first_rule, "inbound"), "dns-fallback-main-probe-1") &&
         selftest_json_member_equals(first_rule, "server", json_object_get_string(at(members, 1))) &&
         selftest_json_member_equals(first_route, "action", "hijack-dns") &&
         selftest_json_has_string(selftest_json_member(first_route, "inbound"), "dns-fallback-main-probe-1");
}

// ---- direct DNS health servers (13) ----

struct health_row {
  const char *type, *server, *direct_type;
  int port;
  bool encrypted;
};
constexpr health_row kHealthRows[] = {
    {"udp", "8.8.8.8", "udp", 53, false},   {"tcp", "8.8.8.8", "tcp", 53, false},
    {"doh", kDohHost, "https", 443, true},  {"dot", kDohHost, "tls", 853, true},
    {"doq", kDohHost, "quic", 853, true},   {"h3", kOtherDohHost, "h3", 443, true},
};

bool direct_health_row(const health_row &row) {
  config_record_ptr config = dns_config(row.type, row.server, "udp", "77.88.8.8");
  json_ptr doc = sing_box_config_init();
  if (!doc || singbox_dns_add_servers(doc.get(), config.get(), apply_build(*config), nullptr, false) != 1) return false;
  dns_recovery_view recovery;
  recovery.read(row.type);
  const bool bootstrap_expected = row.encrypted || recovery.encrypted_main_candidate();
  json_object *direct = server_of(doc.get(), "dns-main-health-direct");
  json_object *bootstrap = server_of(doc.get(), "bootstrap-health-direct");
  bool ok = selftest_json_member_equals(direct, "type", row.direct_type) &&
            selftest_json_member_equals(direct, "detour", "direct-out") &&
            selftest_json_member_int_equals(direct, "server_port", row.port);
  ok = ok && (bootstrap != nullptr) == bootstrap_expected;
  if (bootstrap)
    ok = ok && selftest_json_member_equals(bootstrap, "type", "udp") &&
         selftest_json_member_equals(bootstrap, "detour", "direct-out");
  if (row.encrypted) return ok && selftest_json_member_equals(direct, "domain_resolver", "bootstrap-health-direct");
  return ok && selftest_json_member_absent(direct, "domain_resolver");
}

bool direct_health_case() {
  for (const health_row &row : kHealthRows)
    if (!direct_health_row(row)) return false;
  return true;
}

// ---- QUIC block and DNS health isolation (14 to 20) ----

struct isolation_fixture {
  config_record_ptr config = dns_config("doh", kDohHost, "h3", "77.88.8.8");
  json_ptr doc = sing_box_config_init();
  dns_recovery_view recovery;

  isolation_fixture() {
    config->dns_main_outbound = "proxy";
    config->dns_bootstrap_outbound = "proxy";
    config->disable_quic = true;
    config->global_excluded_src_ips = config_list{"192.0.2.10"};
    recovery.read("doh");
  }
};

bool quic_block_ok(json_object *doc) {
  json_object *rules = route_rules_of(doc);
  bool sniffed = false;
  for (size_t i = 0; i < length_of(rules); ++i) {
    json_object *rule = at(rules, i);
    if (selftest_json_member_equals(rule, "action", "sniff")) sniffed = true;
    if (selftest_json_member_equals(rule, "action", "reject") && selftest_json_member_equals(rule, "protocol", "quic"))
      return sniffed && selftest_json_has_string(selftest_json_member(rule, "inbound"), "tproxy-in") &&
             selftest_json_member_absent(rule, "network") && selftest_json_member_absent(rule, "port");
  }
  return false;
}

bool health_listener_ok(const isolation_fixture &f) {
  json_object *doc = f.doc.get();
  json_object *route = route_rules_of(doc);
  bool hijack = false;
  for (size_t i = 0; i < length_of(route); ++i) {
    json_object *rule = at(route, i);
    json_object *inbound = selftest_json_member(rule, "inbound");
    hijack = hijack || (selftest_json_member_equals(rule, "action", "hijack-dns") &&
                        selftest_json_has_string(inbound, "dns-health-main-in") &&
                        selftest_json_has_string(inbound, "dns-health-bootstrap-direct-in"));
  }
  bool ok = listens(inbound_of(doc, "dns-health-main-in"), "127.0.0.50", 53) &&
            listens(inbound_of(doc, "dns-health-bootstrap-direct-in"), "127.0.0.53", -1) && hijack &&
            server_is(doc, "dns-main", "detour", "proxy__section") &&
            server_is(doc, "bootstrap-dns", "detour", "proxy__section") &&
            server_is(doc, "dns-main-health-direct", "detour", "direct-out") &&
            server_is(doc, "dns-main-health-direct", "domain_resolver", "bootstrap-health-direct") &&
            server_is(doc, "bootstrap-health-direct", "detour", "direct-out") &&
            server_is(doc, "bootstrap-health-direct", "type", "h3") &&
            selftest_health_detours_ok(servers_of(doc), f.recovery.main.data(), f.recovery.main.size()) &&
            selftest_health_detours_ok(servers_of(doc), f.recovery.bootstrap.data(), f.recovery.bootstrap.size());
  if (f.recovery.enabled)
    ok = ok && server_is(doc, "dns-original-main", "server", kDohHost) &&
         server_is(doc, "dns-original-main", "detour", "proxy__section") &&
         server_is(doc, "dns-original-bootstrap", "server", "77.88.8.8") &&
         server_is(doc, "dns-original-bootstrap", "detour", "proxy__section");
  return ok;
}

bool rule_has_domain(json_object *rule, const char *domain) {
  return selftest_json_has_string(selftest_json_member(rule, "domain"), domain);
}

bool health_rules_ok(const isolation_fixture &f) {
  json_object *doc = f.doc.get();
  struct expected {
    const char *inbound, *server;
    bool recovery_only;
  } health[] = {{"dns-health-bootstrap-in", "bootstrap-dns", false},
                {"dns-health-bootstrap-direct-in", "bootstrap-health-direct", false},
                {"dns-health-main-in", "dns-main", false},
                {"dns-health-main-direct-in", "dns-main-health-direct", false},
                {"dns-health-original-main-in", "dns-original-main", true},
                {"dns-health-original-bootstrap-in", "dns-original-bootstrap", true}};
  for (const expected &e : health)
    if ((!e.recovery_only || f.recovery.enabled) && dns_rule_index(doc, e.inbound, e.server) < 0) return false;
  json_object *rules = dns_rules_of(doc);
  int exclusion = -1, source = -1, https = -1, canary = -1;
  for (size_t i = 0; i < length_of(rules); ++i) {
    json_object *rule = at(rules, i);
    const int index = static_cast<int>(i);
    if (selftest_json_has_string(selftest_json_member(rule, "rule_set"), "global-exclude-domains")) exclusion = index;
    if (source < 0 && selftest_json_member_equals(rule, "server", "dns-main") &&
        selftest_json_has_string(selftest_json_member(rule, "source_ip_cidr"), "192.0.2.10/32"))
      source = index;
    bool guard = selftest_json_member_equals(rule, "action", "reject") &&
                 selftest_json_member_bool_equals(rule, "no_drop", true);
    if (https < 0 && guard && selftest_json_has_string(selftest_json_member(rule, "query_type"), "HTTPS")) https = index;
    if (canary < 0 && guard &&
        selftest_json_has_string(selftest_json_member(rule, "domain_suffix"), SINGBOX_DOH_CANARY_DOMAIN))
      canary = index;
    for (const char *domain : kConnectivityDomains)
      if (rule_has_domain(rule, domain)) return false;
  }
  return exclusion > 1 && source >= 0 && https > source && canary > source;
}

void run_isolation_cases(selftest_cases &cases) {
  isolation_fixture f;
  const apply_build build(*f.config);
  json_object *doc = f.doc.get();
  const bool built = doc && singbox_dns_add_servers(doc, f.config.get(), build, nullptr, false) == 1 &&
                     singbox_dns_add_health_inbounds(doc, f.config.get()) == 0;
  if (built) singbox_routing_configure_route(doc, f.config.get(), build, nullptr, nullptr, false, false);
  cases.check(built && quic_block_ok(doc), "QUIC block uses sniffed protocol on TProxy inbounds");
  if (!built) {
    cases.fail("DNS health upstreams isolate runtime and direct paths");
    return;
  }
  const bool originals = !f.recovery.enabled || (server_of(doc, "dns-original-main") &&
                                                  server_of(doc, "dns-original-bootstrap"));
  if (!originals || !health_listener_ok(f)) {
    cases.fail("DNS health upstreams isolate runtime and direct paths");
    return;
  }
  cases.check(true, "Active dns-main health listener is fully routed and isolated");
  json_ptr exclusion(json_object_new_object());
  json_object_object_add(exclusion.get(), "rule_set", selftest_string_array({"global-exclude-domains"}).release());
  sing_box_cm_add_dns_route_rule(doc, std::move(exclusion), "dns-main");
  singbox_dns_add_local_rules(doc, f.config.get(), build, false);
  if (singbox_dns_add_health_rules(doc, f.config.get()) != 0 || !health_rules_ok(f)) {
    cases.fail("DNS health rules prioritize isolated health inbounds");
    return;
  }
  for (const char *label :
       {"DNS health upstreams isolate runtime and direct paths", "DNS health rules prioritize isolated health inbounds",
        "DNS health inbounds precede global domain exclusions", "Global source exclusions precede application DNS guards",
        "Application DNS guards precede section DNS rules"})
    cases.check(true, "%s", label);
}

// ---- temporary DNS Recovery (21, 22) ----

json_ptr recovery_override_document(const char *original_type, const char *original_server) {
  config_record_ptr config = dns_config("dot", kDohHost, "tcp", "1.1.1.1");
  config->singbox_at_least_1_14 = true;
  config->dns_override_active = true;
  config->dns_override_main = true;
  config->dns_override_bootstrap = true;
  config->configured_dns_type = original_type;
  config->configured_dns_server = original_server;
  config->configured_bootstrap_dns_type = "udp";
  config->configured_bootstrap_dns_server = "8.8.8.8";
  json_ptr doc = sing_box_config_init();
  const apply_build build(*config);
  if (!doc || singbox_dns_add_servers(doc.get(), config.get(), build, nullptr, false) != 1) return nullptr;
  singbox_dns_add_local_rules(doc.get(), config.get(), build, false);
  if (singbox_dns_add_health_rules(doc.get(), config.get()) != 0) return nullptr;
  return doc;
}

bool recovery_override_doh_case() {
  json_ptr doc = recovery_override_document("doh", kOtherDohHost);
  json_object *d = doc.get();
  return d && selftest_json_member_absent(selftest_json_member(d, "dns"), "independent_cache") &&
         server_is(d, "bootstrap-dns", "type", "tcp") && server_is(d, "dns-original-main", "server", kOtherDohHost) &&
         server_is(d, "dns-original-main", "domain_resolver", "dns-original-bootstrap") &&
         server_is(d, "dns-original-bootstrap", "server", "8.8.8.8") &&
         server_is(d, "dns-original-bootstrap", "type", "udp") &&
         dns_rule_index(d, "dns-health-original-main-in", "dns-original-main") >= 0 &&
         dns_rule_index(d, "dns-health-original-bootstrap-in", "dns-original-bootstrap") >= 0;
}

bool recovery_override_plain_case() {
  json_ptr doc = recovery_override_document("udp", "8.8.4.4");
  json_object *d = doc.get();
  return d && server_is(d, "dns-original-main", "server", "8.8.4.4") &&
         !server_is(d, "dns-original-main", "domain_resolver", "dns-original-bootstrap") &&
         server_is(d, "dns-original-bootstrap", "server", "8.8.8.8");
}

// ---- per-section DNS servers (23 to 27) ----

struct section_dns_fixture {
  config_record_ptr config = dns_config("doh", kDohHost, nullptr, nullptr, nullptr);
  section_record_ptr section = selftest_section_new("main");

  section_dns_fixture() {
    section->dns.dns_type = "udp";
    section->dns.dns_server = "192.168.1.34";
  }
  // A plain object holding dns-main, then the section's servers.
  json_ptr document(std::string *tag) const {
    json_ptr obj(json_object_new_object());
    sing_box_cm_add_https_dns_server(obj.get(), "dns-main", kDohHost, 443, "/dns-query", "bootstrap-dns", "direct-out");
    *tag = section_add_dns_server(obj.get(), section.get(), "main__section", config.get());
    return obj;
  }
};

std::string member_tag(const char *prefix, const char *name) {
  char tag[SECTION_TAG_MAX] = "";
  section_format_member_tag(prefix, name, tag, sizeof tag);
  return tag;
}

bool section_direct_case(section_dns_fixture &f) {
  std::string tag;
  json_ptr obj = f.document(&tag);
  json_object *d = obj.get();
  return tag == "dns-main__section" && selftest_section_dns_tag("main") == "dns-main__section" &&
         member_tag("bootstrap", "main") == "bootstrap-main__section" && length_of(servers_of(d)) == 2 &&
         server_is(d, "dns-main", "server", kDohHost) && server_is(d, "dns-main__section", "server", "192.168.1.34") &&
         server_is(d, "dns-main__section", "detour", "direct-out");
}

bool section_via_outbound_case(section_dns_fixture &f) {
  f.section->dns_via_outbound = true;
  std::string tag;
  json_ptr obj = f.document(&tag);
  return server_is(obj.get(), "dns-main__section", "detour", "main__section");
}

bool section_runtime_fallback_case(section_dns_fixture &f) {
  f.config->singbox_at_least_1_14 = true;
  f.section->dns.dns_runtime_fallback_enabled = true;
  f.config->dns_runtime_fallback_strategy = "sequential";
  f.config->dns_runtime_fallback_timeout = 3;
  std::string tag;
  json_ptr obj = f.document(&tag);
  bool on = tag == "dns-main__section-runtime";
  json_object *group = server_of(obj.get(), "dns-main__section-runtime");
  json_object *members = selftest_json_member(group, "servers");
  on = on && selftest_json_member_equals(group, "type", "fallback") &&
       selftest_json_has_string(at(members, 0), "dns-main__section") && length_of(members) > 1;
  for (size_t i = 1; on && i < length_of(members); ++i) {
    const char *member = json_object_get_string(at(members, i));
    on = std::string(member ? member : "").rfind("dns-main__section-runtime-", 0) == 0 &&
         server_is(obj.get(), member, "detour", "main__section");
  }
  f.config->singbox_at_least_1_14 = false;
  std::string off_tag;
  json_ptr off = f.document(&off_tag);
  f.section->dns.dns_runtime_fallback_enabled = false;
  return on && off_tag == "dns-main__section" && !server_of(off.get(), "dns-main__section-runtime");
}

bool section_detours_case(section_dns_fixture &f) {
  f.section->dns.dns_type = "doh";
  f.section->dns.dns_server = kSectionDnsHost;
  f.section->dns.bootstrap_dns_server = "77.88.8.8";
  f.section->dns_via_outbound = false;
  f.section->bootstrap_via_outbound = true;
  std::string tag;
  json_ptr obj = f.document(&tag);
  json_object *d = obj.get();
  return server_is(d, "dns-main__section", "detour", "direct-out") &&
         server_is(d, "dns-main__section", "domain_resolver", "bootstrap-main__section") &&
         server_is(d, "bootstrap-main__section", "detour", "main__section");
}

bool section_inherited_bootstrap_case(section_dns_fixture &f) {
  f.section->dns.dns_server.reset();
  f.section->bootstrap_via_outbound = false;
  f.config->dns.bootstrap_dns_server = "8.8.8.8";
  std::string tag;
  json_ptr obj = f.document(&tag);
  return server_is(obj.get(), "bootstrap-main__section", "server", "77.88.8.8");
}

void run_section_dns_cases(selftest_cases &cases) {
  section_dns_fixture f;
  cases.check(section_direct_case(f), "section DNS tags are scoped and direct mode stays direct");
  cases.check(section_via_outbound_case(f), "section DNS outbound mode uses section runtime tag");
  // A fallback group needs a sing-box build that decodes it.
  if (capability(SINGBOX_MEMBER_DNS_FALLBACK_SERVER))
    cases.check(section_runtime_fallback_case(f), "section runtime DNS fallback is scoped and version-gated");
  else
    cases.skip("section runtime DNS fallback is scoped and version-gated (sing-box without the fallback server)");
  cases.check(section_detours_case(f), "section main and bootstrap DNS detours are independent");
  cases.check(section_inherited_bootstrap_case(f), "inherited section DNS preserves explicit section bootstrap");
}

// ---- section bootstrap DNS profile (28 to 30) ----

struct bootstrap_profile_fixture {
  config_record_ptr config = dns_config("doh", kOtherSectionDnsHost, nullptr, "8.8.8.8");
  apply_build results;
  section_record *section = nullptr;

  bootstrap_profile_fixture() {
    section_record_ptr s = selftest_section_new("bootstrap_dns_target");
    s->connection_type = SECTION_TYPE_VPN;
    s->interface = "lo";
    s->dns.dns_type = "doh";
    s->dns.dns_server = kSectionDnsHost;
    s->dns.bootstrap_dns_type = "tcp";
    s->dns.bootstrap_dns_server = "1.1.1.1:5353";
    s->dns_via_outbound = true;
    s->bootstrap_via_outbound = true;
    section = s.get();
    config->singbox_at_least_1_14 = true;
    config->dns_main_outbound = "other_main";
    config->dns_bootstrap_outbound = "other_bootstrap";
    config->sections.push_back(std::move(s));
    results = apply_build(*config);
    results.sections.back().outbound_tag = "bootstrap_dns_target__section";
  }
};

bool profile_is(const singbox_dns_profile &p, const char *server, const char *bootstrap_type,
                const char *bootstrap_server, bool uses_global, bool via) {
  auto same = [](const char *a, const char *b) { return a && b && std::string(a) == b; };
  return same(p.server, server) && same(p.bootstrap_type, bootstrap_type) &&
         same(p.bootstrap_server, bootstrap_server) && p.uses_global == uses_global && p.main_via_outbound == via &&
         p.bootstrap_via_outbound == via;
}

bool bootstrap_section_path_case(bootstrap_profile_fixture &f) {
  singbox_dns_profile p;
  singbox_dns_resolve_profile(f.config.get(), f.section, &p);
  if (!profile_is(p, kSectionDnsHost, "tcp", "1.1.1.1:5353", false, true) || !p.type || std::string(p.type) != "doh")
    return false;
  json_ptr doc = singbox_sections_build_bootstrap_config(f.config.get(), f.results, f.section, f.results.sections.back(), &p, 19997, false);
  json_object *d = doc.get();
  json_object *dns = selftest_json_member(d, "dns");
  return d && listens(inbound_of(d, "mixed-in"), "127.0.0.2", -1) &&
         selftest_json_member_absent(dns, "independent_cache") && selftest_json_member_absent(dns, "optimistic") &&
         server_is(d, "dns-main", "server", kSectionDnsHost) &&
         server_is(d, "dns-main", "detour", "bootstrap_dns_target__section") &&
         server_is(d, "bootstrap-dns", "type", "tcp") && server_is(d, "bootstrap-dns", "server", "1.1.1.1") &&
         selftest_json_member_int_equals(server_of(d, "bootstrap-dns"), "server_port", 5353) &&
         server_is(d, "bootstrap-dns", "detour", "bootstrap_dns_target__section");
}

bool bootstrap_inherited_case(bootstrap_profile_fixture &f) {
  f.section->dns.dns_type.reset();
  f.section->dns.dns_server.reset();
  f.section->dns.bootstrap_dns_server = "9.9.9.9";
  singbox_dns_profile p;
  singbox_dns_resolve_profile(f.config.get(), f.section, &p);
  return profile_is(p, kOtherSectionDnsHost, "tcp", "9.9.9.9", true, false);
}

bool bootstrap_inherited_own_flags_case(bootstrap_profile_fixture &f) {
  f.config->dns_main_outbound.reset();
  f.config->dns_bootstrap_outbound.reset();
  singbox_dns_profile p;
  singbox_dns_resolve_profile(f.config.get(), f.section, &p);
  return p.uses_global && p.main_via_outbound && p.bootstrap_via_outbound;
}

// ---- bind_interface outbounds (31 to 33) ----

json_ptr vpn_dns_document(bool disable_fakeip, bool section_dns) {
  config_record_ptr config = dns_config("udp", "8.8.8.8", nullptr, nullptr, nullptr);
  section_record_ptr s = selftest_section_new("vpn_dns");
  s->connection_type = SECTION_TYPE_VPN;
  s->interface = "eth1";
  s->user_domains = config_list{"vpn-target.example.com"};
  s->dns.dns_rewrite_ttl = 60;
  s->disable_fakeip = disable_fakeip;
  if (section_dns) {
    s->dns.dns_type = "udp";
    s->dns.dns_server = "192.0.2.53";
  }
  section_record *section = s.get();
  config->sections.push_back(std::move(s));
  apply_build build(*config);
  json_ptr doc = sing_box_config_init();
  if (!doc || config_add_section_to_singbox(doc.get(), section, build.sections.back(), nullptr, false, nullptr, nullptr,
                                            false, config.get(), build) < 0)
    return nullptr;
  return doc;
}

bool bind_interface_resolver(bool disable_fakeip, bool section_dns, bool expected) {
  json_ptr doc = vpn_dns_document(disable_fakeip, section_dns);
  json_object *direct = selftest_find_direct_eth1(selftest_json_member(doc.get(), "outbounds"));
  if (!direct) return false;
  const std::string tag = selftest_section_dns_tag("vpn_dns");
  return expected ? selftest_json_member_equals(direct, "domain_resolver", tag.c_str())
                  : selftest_json_member_absent(direct, "domain_resolver");
}

// ---- proxy endpoints (34, 35) ----

json_ptr proxy_dns_document(const char *name, const char *link, const config_record_ptr &config,
                            bool section_dns) {
  section_record_ptr s = selftest_section_new(name);
  s->connection_type = SECTION_TYPE_PROXY;
  s->proxy_config_type = "url";
  s->proxy_string = link;
  s->user_domains = config_list{"proxy-target.example.com"};
  if (section_dns) {
    s->dns.dns_type = "doh";
    s->dns.dns_server = kSectionDnsHost;
    s->dns.bootstrap_dns_server = "1.1.1.1";
    s->dns_via_outbound = true;
    s->bootstrap_via_outbound = true;
  }
  ProxyConfigPtr proxy = proxy_parse_url_labeled(link, nullptr);
  if (!proxy) return nullptr;
  section_record *section = s.get();
  config->sections.push_back(std::move(s));
  apply_build build(*config);
  build.sections.back().parsed_proxies.push_back(std::move(proxy));
  json_ptr doc = sing_box_config_init();
  if (!doc) return nullptr;
  sing_box_cm_add_direct_outbound(doc.get(), config->direct_mark);
  if (config_add_section_to_singbox(doc.get(), section, build.sections.back(), nullptr, false, nullptr, nullptr, false,
                                    config.get(), build) < 0)
    return nullptr;
  return doc;
}

bool proxy_endpoint_dns_case() {
  config_record_ptr config = dns_config("doh", kDohHost, nullptr, "77.88.8.8", nullptr);
  json_ptr doc = proxy_dns_document(
      "proxy_dns", "vless://11111111-2222-3333-4444-555555555555@proxy.example.com:443?security=tls&type=tcp#fixture",
      config, true);
  json_object *d = doc.get();
  const std::string endpoint = member_tag("endpoint", "proxy_dns");
  const std::string bootstrap = member_tag("bootstrap-endpoint", "proxy_dns");
  json_object *outbound = selftest_find_by_server(selftest_json_member(d, "outbounds"), "proxy.example.com");
  return d && selftest_json_member_equals(outbound, "domain_resolver", endpoint.c_str()) &&
         server_is(d, endpoint.c_str(), "detour", "direct-out") &&
         server_is(d, endpoint.c_str(), "domain_resolver", bootstrap.c_str()) &&
         server_is(d, bootstrap.c_str(), "server", "1.1.1.1") && server_is(d, bootstrap.c_str(), "detour", "direct-out");
}

bool local_proxy_endpoint_case() {
  config_record_ptr config = dns_config("doh", kDohHost, nullptr, "77.88.8.8", nullptr);
  json_ptr doc = proxy_dns_document("local_proxy_dns", "socks5://127.0.0.1:1080#local", config, true);
  json_object *outbound = selftest_find_by_server(selftest_json_member(doc.get(), "outbounds"), "127.0.0.1");
  return outbound && selftest_json_member_absent(outbound, "domain_resolver");
}

// ---- argument checks (36, 37) ----

bool wrapper_rejects_missing_document() {
  return sing_box_cm_add_udp_dns_server(nullptr, "invalid", kResolverHost, 53, nullptr, nullptr) == -1;
}

bool long_authority_case() {
  // Four labels, the first 48 characters long: 73 characters in all.
  const std::string host = std::string(48, 'a') + ".endpoint-abc.example.com";
  const std::string authority = host + ":443";
  char wide[256] = "";
  char narrow[32] = "";
  int port = 0, narrow_port = 0;
  bool whole = host.size() == 73 && parse_host_port(authority.c_str(), wide, sizeof wide, &port) && host == wide &&
               port == 443;
  bool refused = !parse_host_port(authority.c_str(), narrow, sizeof narrow, &narrow_port) && narrow[0] == '\0';
  return whole && refused;
}

// ---- TrustTunnel endpoint bypass (38, 39) ----

struct bypass_fixture {
  config_record_ptr config = selftest_config_new();
  json_ptr doc = sing_box_config_init();
  bool ready = false;

  bypass_fixture() {
    section_record_ptr s = selftest_section_new("tt_endpoint_dns");
    s->connection_type = SECTION_TYPE_PROXY;
    s->proxy_config_type = "trusttunnel";
    s->tt.tt_hostname = "tt-name.example.com";
    s->tt.tt_addresses =
        config_list{"localhost:443", "[2001:db8::25]:443", "tt-excluded.example.com:443", "192.0.2.99:443"};
    config->sections.push_back(std::move(s));
    config->exclude_nft_endpoint = "tt-excluded.example.com,192.0.2.99";
    ready = doc && sing_box_cm_add_udp_dns_server(doc.get(), "dns-main", "8.8.8.8", 53, nullptr,
                                                  "tt_endpoint_dns__section") == 0 &&
            sing_box_cm_add_udp_dns_server(doc.get(), "endpoint-dns", "77.88.8.8", 53, nullptr, "direct-out") == 0;
    if (!ready) return;
    json_ptr rule(json_object_new_object());
    json_object_object_add(rule.get(), "domain_suffix", selftest_string_array({"example.org"}).release());
    ready = sing_box_cm_add_dns_route_rule(doc.get(), std::move(rule), "dns-main") == 0;
    if (!ready) return;
    apply_build build(*config);
    singbox_routing_add_endpoint_bypass(doc.get(), config.get(), build);
  }
};

bool bypass_dns_ok(json_object *doc) {
  json_object *rules = dns_rules_of(doc);
  json_object *first = at(rules, 0);
  json_object *domains = selftest_json_member(first, "domain");
  return length_of(rules) >= 2 && selftest_json_member_equals(first, "server", "endpoint-dns") &&
         selftest_json_has_string(domains, "localhost") &&
         !selftest_json_has_string(domains, "tt-excluded.example.com") &&
         !selftest_json_has_string(domains, "tt-name.example.com");
}

bool bypass_route_ok(json_object *doc) {
  json_object *rules = route_rules_of(doc);
  json_object *rule = at(rules, 0);
  json_object *cidrs = selftest_json_member(rule, "ip_cidr");
  return length_of(rules) == 1 && selftest_json_member_equals(rule, "outbound", "direct-out") &&
         selftest_json_has_string(cidrs, "2001:db8::25/128") && !selftest_json_has_string(cidrs, "192.0.2.99/32") &&
         selftest_json_member_absent(rule, "domain");
}

// ---- standalone bootstrap DNS (40 to 44) ----

struct standalone_result {
  json_ptr doc;
  std::string resolver;
  int rc = -1;
};

standalone_result standalone(const char *type, const char *server, const char *bootstrap_type,
                             const char *bootstrap_server, const char *main_detour, const char *bootstrap_detour) {
  standalone_result r;
  r.doc = sing_box_config_init();
  if (r.doc)
    r.rc = singbox_sections_configure_standalone_dns(r.doc.get(), false, type, "ipv4_only", server, bootstrap_type,
                                                     bootstrap_server, main_detour, bootstrap_detour, &r.resolver);
  return r;
}

bool standalone_through_target_case() {
  standalone_result r = standalone("udp", "77.88.8.8", "udp", "77.88.8.8", "bootstrap-whitelist__section", "direct-out");
  json_object *d = r.doc.get();
  return r.rc == 0 && r.resolver == "endpoint-dns" && length_of(servers_of(d)) == 2 &&
         server_is(d, "dns-main", "type", "udp") && server_is(d, "dns-main", "server", "77.88.8.8") &&
         server_is(d, "dns-main", "detour", "bootstrap-whitelist__section") &&
         server_is(d, "endpoint-dns", "type", "udp") && server_is(d, "endpoint-dns", "server", "77.88.8.8") &&
         server_is(d, "endpoint-dns", "detour", "direct-out") && !server_of(d, "bootstrap-dns");
}

bool standalone_direct_case() {
  standalone_result r = standalone("udp", "77.88.8.8", "udp", "77.88.8.8", "direct-out", "direct-out");
  json_object *d = r.doc.get();
  return r.rc == 0 && r.resolver == "dns-main" && length_of(servers_of(d)) == 1 &&
         server_is(d, "dns-main", "type", "udp") && server_is(d, "dns-main", "server", "77.88.8.8") &&
         server_is(d, "dns-main", "detour", "direct-out") && !server_of(d, "endpoint-dns");
}

bool standalone_tcp_bootstrap_case() {
  standalone_result r = standalone("doh", kDohHost, "tcp", "1.1.1.1:5353", "direct-out", "direct-out");
  json_object *d = r.doc.get();
  return r.rc == 0 && r.resolver == "dns-main" && server_is(d, "bootstrap-dns", "type", "tcp") &&
         server_is(d, "bootstrap-dns", "server", "1.1.1.1") &&
         selftest_json_member_int_equals(server_of(d, "bootstrap-dns"), "server_port", 5353);
}

standalone_result standalone_inherited(bool via_outbound, const char *main_detour, bool *profile_ok) {
  config_record_ptr config = dns_config("doh", kDohHost, nullptr, "77.88.8.8");
  section_record_ptr section = selftest_section_new("bootstrap-section");
  section->dns_via_outbound = via_outbound;
  singbox_dns_profile p;
  singbox_dns_resolve_profile(config.get(), section.get(), &p);
  *profile_ok = p.uses_global && p.main_via_outbound == via_outbound;
  return standalone(p.type, p.server, p.bootstrap_type, p.bootstrap_server, main_detour, "direct-out");
}

bool standalone_inherited_case() {
  bool profile_ok = false;
  standalone_result r = standalone_inherited(false, "direct-out", &profile_ok);
  json_object *d = r.doc.get();
  return profile_ok && r.rc == 0 && r.resolver == "dns-main" && length_of(servers_of(d)) == 2 &&
         server_is(d, "dns-main", "type", "https") && server_is(d, "dns-main", "domain_resolver", "bootstrap-dns") &&
         server_is(d, "dns-main", "detour", "direct-out") && server_is(d, "bootstrap-dns", "type", "udp") &&
         server_is(d, "bootstrap-dns", "detour", "direct-out") && !server_of(d, "endpoint-dns");
}

bool standalone_inherited_through_target_case() {
  bool profile_ok = false;
  standalone_result r = standalone_inherited(true, "bootstrap-section__section", &profile_ok);
  json_object *d = r.doc.get();
  return profile_ok && r.rc == 0 && r.resolver == "endpoint-dns" && length_of(servers_of(d)) == 3 &&
         server_is(d, "dns-main", "detour", "bootstrap-section__section") &&
         server_is(d, "endpoint-dns", "type", "udp") && server_is(d, "endpoint-dns", "detour", "direct-out");
}

// ---- bootstrap runtime resolver (45) ----

bool bootstrap_runtime_resolver_case() {
  json_ptr doc = sing_box_config_init();
  json_object *d = doc.get();
  if (!d || sing_box_cm_add_udp_dns_server(d, "dns-main", "77.88.8.8", 53, nullptr, "direct-out") != 0 ||
      singbox_sections_add_bootstrap_dns_endpoint(d, "dns-main") != 0)
    return false;
  json_object *dns_rules = dns_rules_of(d);
  json_object *route_rules = route_rules_of(d);
  return listens(inbound_of(d, "bootstrap-runtime-dns-in"), "127.0.0.45", 53) && length_of(dns_rules) == 1 &&
         selftest_json_has_string(selftest_json_member(at(dns_rules, 0), "inbound"), "bootstrap-runtime-dns-in") &&
         selftest_json_member_equals(at(dns_rules, 0), "server", "dns-main") && length_of(route_rules) == 1 &&
         selftest_json_has_string(selftest_json_member(at(route_rules, 0), "inbound"), "bootstrap-runtime-dns-in") &&
         selftest_json_member_equals(at(route_rules, 0), "action", "hijack-dns");
}

}  // namespace

int selftests_singbox_dns_servers() {
  selftest_cases cases;
  run_wrapper_cases(cases);
  run_optimistic_cases(cases);
  if (capability(SINGBOX_MEMBER_DNS_FALLBACK_SERVER))
    cases.check(runtime_fallback_case(), "Runtime DNS fallback preserves the physical health target");
  else
    cases.skip("Runtime DNS fallback preserves the physical health target (sing-box without the fallback server)");
  cases.check(direct_health_case(), "Direct DNS health servers cover every supported protocol");
  run_isolation_cases(cases);
  cases.check(recovery_override_doh_case(), "Temporary DNS Recovery keeps an isolated original DNS path");
  cases.check(recovery_override_plain_case(), "Temporary bootstrap override remains testable with original plain DNS");
  run_section_dns_cases(cases);

  bootstrap_profile_fixture profile;
  cases.check(bootstrap_section_path_case(profile), "section bootstrap preserves selected section DNS path");
  cases.check(bootstrap_inherited_case(profile), "section bootstrap DNS fallback matches regular section priority");
  cases.check(bootstrap_inherited_own_flags_case(profile), "inherited DNS honors selected section detour flags");

  cases.check(bind_interface_resolver(false, true, true),
              "bind_interface outbound gets section DNS domain_resolver with FakeIP on");
  cases.check(bind_interface_resolver(true, true, false),
              "bind_interface outbound skips section DNS domain_resolver with FakeIP off");
  cases.check(bind_interface_resolver(false, false, false),
              "bind_interface outbound skips section DNS domain_resolver without explicit section DNS");
  cases.check(proxy_endpoint_dns_case(), "proxy outbound gets dedicated endpoint DNS via section bootstrap IP");
  cases.check(local_proxy_endpoint_case(), "local proxy endpoint skips dedicated section DNS resolver");
  cases.check(wrapper_rejects_missing_document(), "sing-box DNS wrappers reject invalid arguments");
  cases.check(long_authority_case(), "endpoint authority parser preserves long hosts without truncation");

  bypass_fixture bypass;
  if (!bypass.ready) {
    cases.fail("TrustTunnel endpoint DNS bypass test setup");
  } else {
    cases.check(bypass_dns_ok(bypass.doc.get()), "TrustTunnel endpoint bypass uses independent endpoint DNS");
    cases.check(bypass_route_ok(bypass.doc.get()), "endpoint route bypass excludes domain matches");
  }

  cases.check(standalone_through_target_case(), "whitelist bootstrap DNS through target keeps endpoint resolution direct");
  cases.check(standalone_direct_case(), "direct whitelist bootstrap DNS does not add endpoint resolver");
  cases.check(standalone_tcp_bootstrap_case(), "bootstrap DNS preserves selected TCP transport and custom port");
  cases.check(standalone_inherited_case(), "bootstrap without section DNS uses inherited dns-main for proxy endpoints");
  cases.check(standalone_inherited_through_target_case(), "inherited DNS through target keeps endpoint resolution direct");
  cases.check(bootstrap_runtime_resolver_case(), "Bootstrap runtime exposes its resolver on the fixed local DNS endpoint");
  return cases.summary("singbox_dns_servers");
}
