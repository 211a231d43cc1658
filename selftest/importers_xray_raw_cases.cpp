// Cases of the xray JSON importer: outbounds the canonical model cannot carry
// stay raw xray JSON (and reach xray without a soft route match), an extended
// Hysteria2 FinalMask stays canonical yet can be dropped by a decision
// matrix, links between outbounds are stripped, inline outbounds are read,
// and a full xray document becomes a section pool behind a selector and a
// URL test.
#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/pool_tags.h"
#include "config/section_pools.h"
#include "config/section_record.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "engine/decision_trace.h"
#include "engine/emit_result.h"
#include "platform/json_ptr.h"
#include "proxy/xray_finalmask.h"
#include "proxy/xray_importer.h"
#include "selftest/case_report.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_importers_suites.h"
#include "singbox/section_build.h"
#include "singbox/section_proxy_runtime.h"
#include "singbox/singbox_config_model.h"
#include "xray/xray_bridge_runtime.h"

namespace {

// The cases of the summary line (the three FinalMask cases count as one).
constexpr size_t kCaseCount = 10;
constexpr uint32_t kFirstBridgePort = 20200;

const char *yes_no(bool value) { return value ? "yes" : "no"; }
const char *or_null(const std::string &text) { return text.empty() ? "(null)" : text.c_str(); }

// ---- raw preserve -------------------------------------------------------------------

struct raw_case {
  const char *label;
  const char *json;
};

const raw_case kRawCases[] = {
    {"xray parser preserves raw outbound for disabled-only ech state",
     R"({"protocol":"vless","settings":{"vnext":[{"address":"raw.example.com","port":443,"users":[)"
     R"({"id":"11111111-2222-4333-8444-555555555555","encryption":"none"}]}]},"streamSettings":{"network":"raw",)"
     R"("security":"tls","tlsSettings":{"serverName":"raw.example.com","ech":{"enabled":false}}}})"},
    {"xray parser preserves raw outbound for invalid xhttp extra",
     R"({"protocol":"vless","settings":{"vnext":[{"address":"raw.example.com","port":443,"users":[)"
     R"({"id":"11111111-2222-4333-8444-555555555555","encryption":"none"}]}]},"streamSettings":{"network":"xhttp",)"
     R"("security":"none","xhttpSettings":{"path":"/","download":"oops"}}})"},
};

void raw_preserve_cases(selftest_cases &cases) {
  for (const raw_case &row : kRawCases) {
    ProxyConfigPtr parsed = xray_parser_parse_config_text(row.json, row.label);
    if (!parsed) {
      cases.fail("%s", row.label);
      cases.detail("xray parser failed to parse raw config");
      continue;
    }
    if (parsed->extra->raw_xray_outbound.empty()) {
      cases.fail("%s", row.label);
      cases.detail("lossy canonical state was not preserved as raw xray outbound");
      continue;
    }
    EmitResult e = selftests_fixture_xray_bridge_emit(parsed.get(), "__xray_raw_preserve__",
                                                      "__selftest_xray_raw_preserve__");
    if (!cases.check(e.status == EMIT_EMITTED && e.trace.soft_route_rule == -1, "%s", row.label))
      cases.detail("raw xray trace reports a false soft route match: status=%u rule=%d", e.status,
                   e.trace.soft_route_rule);
  }
}

// ---- extended Hysteria2 FinalMask -----------------------------------------------------

const char kHy2Subscription[] =
    R"([{"remarks":"xray hy2 extended finalmask remains canonical","outbounds":[{"tag":"proxy","protocol":"hysteria",)"
    R"("settings":{"address":"hy2.example.com","port":443,"version":2},"streamSettings":{"network":"hysteria",)"
    R"("hysteriaSettings":{"version":2,"auth":"fixture-pass"},"security":"tls","tlsSettings":{)"
    R"("serverName":"hy2.example.com","alpn":["h3"]},"finalmask":{"quicParams":{"debug":false,"congestion":"bbr",)"
    R"("maxIdleTimeout":30,"keepAlivePeriod":10,"maxIncomingStreams":1024,"maxStreamReceiveWindow":8388608,)"
    R"("disablePathMTUDiscovery":false,"initStreamReceiveWindow":8388608,"maxConnectionReceiveWindow":20971520,)"
    R"("initConnectionReceiveWindow":20971520}}}}]}])";

const char kFinalmaskDropMatrix[] =
    R"({"schema":1,"decision_rules":[{"match":{"all":[{"fact":"proxy.protocol","eq":"hysteria2"},)"
    R"({"fact":"proxy.hy2.has_finalmask","eq":true}]},"action_kind":"drop_field",)"
    R"("subjects":["hysteria2.finalmask"]}]})";

std::string compact(json_object *object) {
  return object ? json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN) : "(null)";
}

json_object *member(json_object *object, const char *key) {
  json_object *value = nullptr;
  return object && json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

void finalmask_drop_case(selftest_cases &cases, const ProxyConfig *record) {
  const std::string path = env_path("/tmp/kx-soft-matrix-xray-hy2-finalmask-selftest.json");
  mkdir_parent(path.c_str());
  if (!selftests_write_text_file(path.c_str(), kFinalmaskDropMatrix) ||
      !selftests_soft_matrix_decision_only(path.c_str())) {
    cases.fail("xray hysteria2 finalmask soft-drop test setup");
    unlink(path.c_str());
    return;
  }
  EmitResult e = selftests_fixture_singbox_emit(record, "__xray_hy2_extended_finalmask_soft_drop__");
  const bool dropped = e.status == EMIT_EMITTED && e.trace.route == ROUTE_SINGBOX && e.trace.soft_decision_count == 1 &&
                       e.trace.soft_decisions[0].subject &&
                       strcmp(e.trace.soft_decisions[0].subject, "hysteria2.finalmask") == 0;
  if (!cases.check(dropped, "imported xray hysteria2 finalmask can be dropped before routing"))
    cases.detail("status=%u route=%s soft_decisions=%zu", e.status, proxy_decision_route_name(e.trace.route),
                 size_t(e.trace.soft_decision_count));
  selftests_soft_matrix_off();
  unlink(path.c_str());
}

void finalmask_cases(selftest_cases &cases) {
  std::vector<ProxyConfigPtr> records;
  const int rc = selftests_xray_parse_subscription_json(kHy2Subscription, &records, 1);
  const ProxyConfig *r = records.size() == 1 ? records[0].get() : nullptr;
  const bool has_mask = r && !r->extra->finalmask.value.empty();
  const bool canonical = rc == 0 && r && r->type == PROXY_TYPE_HYSTERIA2 && has_mask &&
                         r->extra->raw_xray_outbound.empty() &&
                         finalmask_json_is_valid_udp(r->extra->finalmask.value.c_str()) == 1 &&
                         proxy_quic_params_json_valid(r->extra->finalmask.value.c_str()) == 0;
  if (!cases.check(canonical, "xray hysteria2 extended finalmask stays in canonical model")) {
    cases.detail("rc=%d count=%zu parsed=%p type=%d finalmask=%s raw=%s", rc, records.size(),
                 static_cast<const void *>(r), r ? int(r->type) : 0, yes_no(has_mask),
                 yes_no(r && !r->extra->raw_xray_outbound.empty()));
    return;
  }
  EmitResult e = selftests_fixture_xray_bridge_emit(r, "__xray_hy2_extended_finalmask__",
                                                    "__selftest_xray_hy2_extended_finalmask__");
  json_object *quic = member(member(member(e.outbound.get(), "streamSettings"), "finalmask"), "quicParams");
  json_object *congestion = member(quic, "congestion"), *idle = member(quic, "maxIdleTimeout");
  const bool kept = e.status == EMIT_EMITTED && congestion && strcmp(json_object_get_string(congestion), "bbr") == 0 &&
                    idle && json_object_get_int(idle) == 30;
  if (!cases.check(kept, "canonical xray emit preserves extended hysteria2 finalmask"))
    cases.detail("status=%u route=%s outbound=%s", e.status, proxy_decision_route_name(e.trace.route),
                 compact(e.outbound.get()).c_str());
  finalmask_drop_case(cases, r);
}

// ---- tcp transport, outbound links, inline outbounds ---------------------------------------

void tcp_transport_case(selftest_cases &cases) {
  ProxyConfigPtr r = xray_parser_parse_config_text(
      R"({"protocol":"vless","settings":{"vnext":[{"address":"tcp.example.com","port":443,"users":[)"
      R"({"id":"11111111-2222-4333-8444-555555555555","encryption":"none"}]}]}})",
      "xray parser materializes tcp transport state");
  if (!cases.check(r && r->transport.value == "tcp" && r->transport.is_set(),
                   "xray parser materializes tcp transport with valid state"))
    cases.detail("parsed=%p transport=%s state=%d", static_cast<void *>(r.get()), r ? or_null(r->transport.value) : "(null)",
                 r ? proxy_field_state_code(r->transport.state) : 0);
}

struct link_case {
  const char *label;
  const char *remarks;
  const char *main_extra;  // members of the "main" outbound beside protocol, tag and settings
  bool with_chain;
  const char *stripped;
};

const link_case kLinkCases[] = {
    {"xray subscription strips dialerProxy and retains both external outbounds", "dialer-preserve",
     R"("streamSettings":{"network":"raw","sockopt":{"dialerProxy":"chain"}})", true, "dialerProxy"},
    {"xray subscription strips proxySettings and retains both external outbounds", "proxy-settings-preserve",
     R"("proxySettings":{"tag":"chain"})", true, "proxySettings"},
    {"xray subscription strips unresolved dialerProxy", "dialer-missing-target-preserve",
     R"("streamSettings":{"network":"raw","sockopt":{"dialerProxy":"missing-chain"}})", false, "dialerProxy"},
};

std::string link_subscription(const link_case &row) {
  std::string text = std::string(R"([{"remarks":")") + row.remarks +
                     R"(","outbounds":[{"tag":"main","protocol":"vless","settings":{"vnext":[{"address":)"
                     R"("main.example.com","port":443,"users":[{"id":"11111111-2222-4333-8444-555555555555",)"
                     R"("encryption":"none"}]}]},)" +
                     row.main_extra + "}";
  if (row.with_chain)
    text += R"(,{"tag":"chain","protocol":"trojan","settings":{"servers":[{"address":"chain.example.com",)"
            R"("port":8443,"password":"fixture-pass"}]}})";
  return text + "]}]";
}

void link_cases(selftest_cases &cases) {
  for (const link_case &row : kLinkCases) {
    std::vector<ProxyConfigPtr> records;
    const int rc = selftests_xray_parse_subscription_json(link_subscription(row).c_str(), &records, 8);
    const size_t expected = row.with_chain ? 2 : 1;
    const ProxyConfig *main = records.empty() ? nullptr : records[0].get();
    if (rc != 0 || records.size() != expected) {
      cases.fail("%s", row.label);
      cases.detail("rc=%d count=%zu proxy=%p", rc, records.size(), static_cast<const void *>(main));
      continue;
    }
    const std::string &raw = main->extra->raw_xray_outbound;
    const bool main_ok = main->xray_bridge_port == 0 && main->xray_bridge_state == 0 && !raw.empty() &&
                         raw.find(row.stripped) == std::string::npos;
    const ProxyConfig *chain = row.with_chain ? records[1].get() : nullptr;
    const bool chain_ok = !row.with_chain || (chain->type == PROXY_TYPE_TROJAN && chain->server == "chain.example.com" &&
                                              chain->port == 8443);
    if (cases.check(main_ok && chain_ok, "%s", row.label)) continue;
    if (chain)
      cases.detail("port=%d state=%d raw=%s chain_type=%d chain_host=%s chain_port=%d", main->xray_bridge_port,
                   main->xray_bridge_state, or_null(raw), int(chain->type), or_null(chain->server), chain->port);
    else
      cases.detail("port=%d state=%d raw=%s", main->xray_bridge_port, main->xray_bridge_state, or_null(raw));
  }
}

struct inline_case {
  const char *label;
  const char *json;
  proxy_type_t type;
  const char *host;
  int port;
  const char *user;
  const char *password;
};

const inline_case kInlineCases[] = {
    {"xray parser accepts canonical inline socks outbound",
     R"({"protocol":"socks","settings":{"address":"socks.example.com","port":1080,"user":"user","pass":"abcd"}})",
     PROXY_TYPE_SOCKS, "socks.example.com", 1080, "user", "abcd"},
    {"xray parser accepts canonical inline http outbound",
     R"({"protocol":"http","settings":{"address":"proxy.example.com","port":8080,"user":"fixture-user",)"
     R"("pass":"fixture-pass"}})",
     PROXY_TYPE_HTTP, "proxy.example.com", 8080, "fixture-user", "fixture-pass"},
};

void inline_cases(selftest_cases &cases) {
  for (const inline_case &row : kInlineCases) {
    ProxyConfigPtr r = xray_parser_parse_config_text(row.json, row.label);
    const bool ok = r && r->type == row.type && r->server == row.host && r->port == row.port &&
                    r->username == row.user && r->password == row.password;
    if (!cases.check(ok, "%s", row.label))
      cases.detail("parsed=%p type=%d host=%s port=%d user=%s pass=%s", static_cast<void *>(r.get()),
                   r ? int(r->type) : 0, r ? or_null(r->server) : "(null)", r ? r->port : 0,
                   r ? or_null(r->username) : "(null)", r && !r->password.empty() ? "(set)" : "(null)");
  }
}

// ---- a full xray document as a section pool ---------------------------------------------

const char kPoolDocument[] =
    R"({"remarks":"shared provider label","outbounds":[)"
    R"({"tag":"proxy-one","remark":"Node one","protocol":"vless","settings":{"vnext":[{"address":"198.51.100.10",)"
    R"("port":443,"users":[{"id":"11111111-2222-4333-8444-555555555555","encryption":"none"}]}]},)"
    R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"reality.example.com",)"
    R"("fingerprint":"qq","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","shortId":"0123456789abcdef"},)"
    R"("sockopt":{"dialerProxy":"proxy-two"}}},)"
    R"({"tag":"proxy-two","remarks":"","remark":"","protocol":"vless","settings":{"vnext":[{"address":)"
    R"("198.51.100.11","port":8443,"users":[{"id":"66666666-7777-4888-9999-aaaaaaaaaaaa","encryption":"none",)"
    R"("flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":"reality","realitySettings":{)"
    R"("serverName":"reality.example.com","fingerprint":"firefox",)"
    R"("publicKey":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA","shortId":"fedcba9876543210"}}},)"
    R"({"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"},{"tag":"dns-out","protocol":"dns"}],)"
    R"("routing":{"balancers":[{"tag":"balancer","selector":["proxy-"],"strategy":{"type":"leastLoad"}}]},)"
    R"("observatory":{"subjectSelector":["proxy-"]}})";

struct pool_probe {
  const char *stage = "";
  size_t parsed = 0;
  bool wants_xray = false;
  int skipped = 0;
  int add_rc = 0;
  bool selector = false;
  bool urltest = false;
};

std::string pool_member_name(const section_build &b, size_t i) {
  const ProxyConfig &p = *b.parsed_proxies[i];
  if (!p.name.empty()) return p.name;
  return i < b.parsed_proxy_names.size() ? b.parsed_proxy_names[i] : std::string();
}

bool raw_has(const ProxyConfig &p, const char *text) {
  return p.extra->raw_xray_outbound.find(text) != std::string::npos;
}

void build_pool(const section_record *s, section_build &b, const config_record &config, pool_probe *probe) {
  config_proxies_build_section_pool(s, b, subscription_transport{}, &config);
  probe->parsed = b.parsed_proxies.size();
}

// Every member emitted for xray, marked ready the way the apply marks it.
bool emit_members(const section_record *s, section_build &b) {
  for (size_t i = 0; i < b.parsed_proxies.size(); ++i) {
    ProxyConfig *p = b.parsed_proxies[i].get();
    char tag[48];
    snprintf(tag, sizeof tag, "__xray_json_pool_%zu__", i);
    EmitResult e = selftests_fixture_xray_bridge_emit(p, tag, "__selftest_xray_json_pool__");
    if (e.status != EMIT_EMITTED || !e.outbound) return false;
    p->xray_bridge_state = p->xray_bridge_port > 0 ? 2 : 0;
  }
  return true;
}

bool add_to_singbox(const section_record *s, section_build &b, const config_record &config, apply_build &build, pool_probe *probe,
                    bool expect_urltest) {
  json_ptr doc = sing_box_config_init();
  if (!doc) return false;
  probe->add_rc = config_add_section_to_singbox(doc.get(), s, b, nullptr, true, nullptr, nullptr, false, &config, build);
  if (probe->add_rc != 0 || !b.outbound_tag) return false;
  json_object *selector = sing_box_cm_get_outbound(doc.get(), b.outbound_tag->c_str());
  json_object *urltest = sing_box_cm_get_outbound(doc.get(), (*b.outbound_tag + "__auto").c_str());
  json_object *type = member(selector, "type");
  probe->selector = type && strcmp(json_object_get_string(type), "selector") == 0;
  type = member(urltest, "type");
  probe->urltest = type && strcmp(json_object_get_string(type), "urltest") == 0;
  return probe->selector && probe->urltest == expect_urltest && (!expect_urltest || urltest);
}

size_t member_count(const section_build &b) {
  return b.member_tags ? json_object_array_length(b.member_tags.get()) : 0;
}

bool pool_steps(config_record *config, apply_build &build, section_record *s, section_build &b, pool_probe *probe) {
  probe->stage = "structural filter";
  s->subscription_include_protocols = "trojan";
  build_pool(s, b, *config, probe);
  if (probe->parsed != 0 || !b.subscription_all_filtered) return false;

  probe->stage = "tag filter";
  s->subscription_include_protocols = "vless";
  s->subscription_exclude_tags = "Node*";
  build_pool(s, b, *config, probe);
  if (probe->parsed != 1 || pool_member_name(b, 0) != "shared provider label") return false;

  probe->stage = "unfiltered parse";
  s->subscription_include_protocols.reset();
  s->subscription_exclude_tags.reset();
  build_pool(s, b, *config, probe);
  if (probe->parsed != 2 || pool_member_name(b, 0) != "Node one" || pool_member_name(b, 1) != "shared provider label" ||
      !raw_has(*b.parsed_proxies[0], "\"tag\":\"proxy-one\"") ||
      raw_has(*b.parsed_proxies[0], "dialerProxy") ||
      !raw_has(*b.parsed_proxies[1], "\"tag\":\"proxy-two\""))
    return false;

  probe->stage = "xray emit";
  uint32_t next_port = kFirstBridgePort;
  section_proxy_runtime_assign_xray_ports(config, build, nullptr, &next_port, &probe->wants_xray, &probe->skipped);
  if (!emit_members(s, b) || !probe->wants_xray || probe->skipped != 0 ||
      !proxy_xray_bridge_ready(b.parsed_proxies[0].get()) ||
      !proxy_xray_bridge_ready(b.parsed_proxies[1].get()))
    return false;

  probe->stage = "pool build";
  if (!add_to_singbox(s, b, *config, build, probe, true)) return false;
  probe->stage = "pool output";
  if (member_count(b) != 2) return false;

  probe->stage = "only selector";
  b.member_tags.reset();
  s->only_selector = true;
  return add_to_singbox(s, b, *config, build, probe, false);
}

void pool_case(selftest_cases &cases) {
  config_record config;
  config.clash_api_enabled = true;
  config.testing_url = "http://probe.example.com/generate_204";
  config.sections.emplace_back(new section_record());
  section_record *s = config.sections.back().get();
  s->uci_name = "xray_json_pool";
  s->display_name = "Xray JSON pool";
  s->connection_type = SECTION_TYPE_PROXY;
  s->enabled = true;
  s->proxy_config_type = "xray";
  s->urltest_fallback_mode = 0;
  s->outbound_json = kPoolDocument;
  apply_build build(config);
  section_build &b = build.sections.back();
  pool_probe probe;
  if (pool_steps(&config, build, s, b, &probe)) {
    cases.check(true, "full Xray JSON uses all real outbounds in the existing proxy pool");
  } else {
    cases.fail("full Xray JSON uses all real outbounds in the existing proxy pool");
    cases.detail("stage=%s parsed=%zu wants_xray=%d skipped=%d add_rc=%d runtime_tag=%s members=%zu selector=%s "
                 "urltest=%s",
                 probe.stage, probe.parsed, probe.wants_xray, probe.skipped, probe.add_rc,
                 b.outbound_tag ? b.outbound_tag->c_str() : "(null)", member_count(b),
                 yes_no(probe.selector), yes_no(probe.urltest));
  }
  config_proxies_remove_pool_tags(s);
}

}  // namespace

int selftests_xray_parse_subscription_json(const char *text, std::vector<ProxyConfigPtr> *out, size_t max_count) {
  return xray_parser_parse_json(text, out, max_count, nullptr, nullptr, nullptr, false);
}

int proxy_capabilities_xray_raw_preserve() {
  selftest_cases cases;
  raw_preserve_cases(cases);
  finalmask_cases(cases);
  tcp_transport_case(cases);
  link_cases(cases);
  inline_cases(cases);
  pool_case(cases);
  printf("proxy_capabilities_xray_raw_preserve: %zu cases, %d failure(s)\n", kCaseCount, cases.failures());
  return cases.failures();
}
