// The proxy_importers self-test group: how links, xray JSON, Clash YAML,
// SIP008 and link lists become proxy records, how subscriptions are filtered,
// cached and fetched, how imported records are routed and emitted, and how
// AmneziaWG texts and vpn:// links are read. The cases this file runs itself:
// the query index of the link parsers, shadowsocks endpoints, xray documents
// the xray importer must refuse, tag filters and application deep links.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/pool_tags.h"
#include "engine/soft_matrix_files.h"
#include "platform/json_ptr.h"
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"
#include "proxy/subscription_request.h"
#include "proxy/xray_importer.h"
#include "selftest/case_report.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_importers_suites.h"
#include "selftest/scratch_runtime_state.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr const char *kUuid = "11111111-2222-4333-8444-555555555555";

// ---- query index ------------------------------------------------------------

// Ten non-empty segments: duplicate keys (the first one wins, even empty),
// an empty segment, aliases, plus signs in values and in keys.
const std::string kQueryLink = std::string("vless://") + kUuid +
                               "@query.example.com:443?type=ws&type=grpc&sni=&sni=sni.example.com&&alias=from-alias"
                               "&peer=from-peer&space=a+b&encoded=a%2Bb&x+y=first&x%2By=second&#name";

struct query_lookup_case {
  const char *label;
  const char *name;  // none: the alias list "peer", "alias"
  bool plus_as_blank;
  int presence;
  const char *value;
};

const query_lookup_case kQueryLookups[] = {
    {"V2 duplicate exact key keeps first value", "type", false, 2, "ws"},
    {"V2 first empty duplicate remains empty", "sni", false, 1, nullptr},
    {"V2 alias lookup uses alias priority", nullptr, false, 2, "from-peer"},
    {"V2 form value decodes plus as space", "space", true, 2, "a b"},
    {"V2 raw value preserves plus", "space", false, 2, "a+b"},
    {"V2 key decoding preserves plus and first match", "x+y", false, 2, "first"},
};

void run_query_lookups(selftest_cases &cases, const proxy_url_parts &parts) {
  for (const query_lookup_case &row : kQueryLookups) {
    std::string value;
    int presence = -1;
    const int ok = row.name ? proxy_url_query_get(&parts, row.name, row.plus_as_blank, &value, &presence)
                            : proxy_url_query_first(&parts, {"peer", "alias"}, &value, &presence);
    const bool value_ok = row.value ? value == row.value : value.empty();
    if (ok && presence == row.presence && value_ok) continue;
    cases.fail("%s: state=%d value=%s", row.label, presence, presence == 2 ? value.c_str() : "(null)");
  }
}

void check_index_counters(selftest_cases &cases) {
  proxy_query_index_stats_t s;
  proxy_query_index_stats_snapshot(&s);
  // Six lookups over the ten indexed names: 1 + 3 + 6 + 7 + 7 + 9 probes.
  if (s.urls == 1 && s.entries == 10 && s.lookups == 6 && s.probes == 33 && s.keys == 10 && s.matches == 6 &&
      s.fallbacks == 0) {
    cases.check(true, "V2 query index counters: probes=%llu key_decodes=%llu (scanner baseline=33)",
                (unsigned long long)s.probes, (unsigned long long)s.keys);
    return;
  }
  cases.fail("V2 query index counters");
  cases.detail("urls=%llu entries=%llu lookups=%llu probes=%llu keys=%llu values=%llu fallbacks=%llu",
               (unsigned long long)s.urls, (unsigned long long)s.entries, (unsigned long long)s.lookups,
               (unsigned long long)s.probes, (unsigned long long)s.keys, (unsigned long long)s.matches,
               (unsigned long long)s.fallbacks);
}

const char *const kPlainLinkHead = "vless://id@query.example.com:443";

struct split_refusal_case {
  const char *label;
  const char *tail;
};

const split_refusal_case kSplitRefusals[] = {
    {"V2 rejects invalid percent encoding in unknown value", "?known=value&unknown=%GG"},
    {"V2 rejects nonempty query segment without equals", "?known=value&missing"},
};

void run_split_shapes(selftest_cases &cases) {
  for (const split_refusal_case &row : kSplitRefusals) {
    const std::string link = std::string(kPlainLinkHead) + row.tail;
    proxy_url_parts parts;
    if (proxy_url_split(link, &parts)) cases.fail("%s", row.label);
  }
  const std::string no_query = std::string(kPlainLinkHead) + "/path#fragment";
  proxy_url_parts parts;
  if (!proxy_url_split(no_query, &parts)) {
    cases.fail("V2 parses URL without query");
  } else {
    std::string value = "sentinel";
    int presence = 2;
    if (!proxy_url_query_get(&parts, "missing", false, &value, &presence) || !value.empty() || presence != 0)
      cases.fail("V2 query getter reports absent without query");
  }
  const std::string fragment_query = std::string(kPlainLinkHead) + "/path#fragment?not=query";
  proxy_url_parts fragment_parts;
  if (!proxy_url_split(fragment_query, &fragment_parts) || fragment_parts.has_query ||
      fragment_parts.fragment != "fragment?not=query")
    cases.fail("V2 treats question mark inside fragment as fragment data");
}

// More segments than the index holds: the scanner answers, and still finds
// the last key.
void run_oversized_query(selftest_cases &cases) {
  constexpr size_t kSegments = PROXY_QUERY_INDEX_MAX_ENTRIES + 1;
  std::string link = std::string(kPlainLinkHead) + "?";
  for (size_t i = 0; i < kSegments; ++i) link += (i ? "&k" : "k") + std::to_string(i) + "=v";
  proxy_query_index_stats_reset();
  proxy_url_parts parts;
  std::string value;
  int presence = 0;
  if (!proxy_url_split(link, &parts) || !parts.linear_scan ||
      !proxy_url_query_get(&parts, "k" + std::to_string(kSegments - 1), false, &value, &presence) ||
      presence != 2 || value != "v") {
    cases.fail("V2 oversized query uses scanner fallback");
    return;
  }
  proxy_query_index_stats_t s;
  proxy_query_index_stats_snapshot(&s);
  if (s.fallbacks != 1 || s.entries != kSegments || s.keys <= PROXY_QUERY_INDEX_MAX_ENTRIES) {
    cases.fail("V2 oversized query fallback counters");
    return;
  }
  cases.check(true, "V2 oversized query uses scanner fallback");
}

// One value of almost 512 KiB stays in the index and is decoded whole.
void run_large_value(selftest_cases &cases) {
  constexpr size_t kLinkBytes = 512 * 1024;
  const std::string head = "vless://id@example.com:443?payload=";
  const std::string tail = "#limit";
  const size_t payload = kLinkBytes - head.size() - tail.size();
  const std::string link = head + std::string(payload, 'a') + tail;
  proxy_url_parts parts;
  std::string value;
  int presence = 0;
  const bool ok = proxy_url_split(link, &parts) && !parts.linear_scan &&
                  proxy_url_query_get(&parts, "payload", false, &value, &presence) && presence == 2 &&
                  value.size() == payload;
  cases.check(ok, "V2 512 KiB query preserves large lazy value");
}

void run_uri_protocols(selftest_cases &cases) {
  const std::string vless = std::string("vless://") + kUuid +
                            "@vless.example.com:443?type=ws&security=tls&sni=vless.example.com&path=%2Fws#vless";
  const std::string vmess = std::string("vmess://") + kUuid +
                            "@vmess.example.com:443?type=grpc&security=tls&sni=vmess.example.com&serviceName=svc#vmess";
  const std::string trojan = "trojan://fixture-pass@trojan.example.com:443?type=tcp&security=tls&sni=trojan.example.com#t";
  const std::string hy2 =
      "hysteria2://fixture-pass@hy2.example.com:443?sni=hy2.example.com&obfs=salamander&obfs-password=fixture-obfs#h";
  ProxyConfigPtr a = proxy_parse_vless_url(vless), b = proxy_parse_vmess_url(vmess),
                 c = proxy_parse_trojan_url(trojan), d = proxy_parse_hysteria2_url(hy2);
  const bool ok = a && a->type == PROXY_TYPE_VLESS && b && b->type == PROXY_TYPE_VMESS && c &&
                  c->type == PROXY_TYPE_TROJAN && d && d->type == PROXY_TYPE_HYSTERIA2;
  cases.check(ok, "all V2 URI protocols preserve canonical parsing");
}

void run_vmess_alter_id(selftest_cases &cases) {
  const std::string head = std::string("vmess://") + kUuid + "@vmess.example.com:443?";
  ProxyConfigPtr fallback = proxy_parse_vmess_url(head + "type=tcp&alterId=7#a");
  ProxyConfigPtr priority = proxy_parse_vmess_url(head + "type=tcp&aid=3&alterId=7#b");
  const bool ok = fallback && fallback->alter_id == 7 && priority && priority->alter_id == 3;
  cases.check(ok, "VMess URI reads alterId fallback and preserves aid priority");
}

int run_query_index_cases() {
  selftest_cases cases;
  proxy_query_index_stats_reset();
  {
    proxy_url_parts parts;
    if (!proxy_url_split(kQueryLink, &parts)) {
      cases.fail("V2 query baseline parses valid query");
      return cases.failures();
    }
    run_query_lookups(cases, parts);
  }
  check_index_counters(cases);
  run_split_shapes(cases);
  run_oversized_query(cases);
  run_large_value(cases);
  run_uri_protocols(cases);
  run_vmess_alter_id(cases);
  printf("proxy_v2_query: %d failure(s)\n", cases.failures());
  return cases.failures();
}

// ---- shadowsocks endpoints -----------------------------------------------------

const char kXrayShadowsocks[] =
    R"({"outbounds":[{"protocol":"freedom","tag":"direct"},{"protocol":"shadowsocks","tag":"proxy",)"
    R"("settings":{"servers":[{"address":"198.51.100.23","port":8388,"method":"aes-128-gcm",)"
    R"("password":"fixture-pass"}]},"streamSettings":{"security":"tls",)"
    R"("tlsSettings":{"serverName":"sni.example.com"}}}]})";

int run_shadowsocks_endpoints() {
  selftest_cases cases;
  json_ptr document(json_tokener_parse(kXrayShadowsocks));
  json_object *outbound = document ? xray_parser_select_outbound(document.get()) : nullptr;
  const char *address = nullptr;
  int port = 0;
  json_object *tag = nullptr;
  const bool selected = outbound && json_object_object_get_ex(outbound, "tag", &tag) &&
                        strcmp(json_object_get_string(tag), "proxy") == 0;
  const bool endpoint = selected && xray_parser_outbound_endpoint(outbound, &address, &port) && address &&
                        strcmp(address, "198.51.100.23") == 0 && port == 8388;
  cases.check(endpoint, "xray shadowsocks diagnostics keep endpoint separate from SNI");

  ProxyConfigPtr ss = proxy_parse_ss_url(
      "ss://aes-128-gcm:fixture-pass@198.51.100.24:8389?plugin=v2ray-plugin%3Btls%3Bhost%3Dplugin.example.com"
      "#ss-plugin");
  const bool plugin = ss && ss->server == "198.51.100.24" && ss->port == 8389 &&
                      ss->protocol->ss_plugin_opts.find("host=plugin.example.com") != std::string::npos;
  cases.check(plugin, "shadowsocks URL keeps endpoint separate from plugin SNI");
  return cases.failures();
}

// ---- xray documents the xray importer refuses --------------------------------

struct raw_reject_case {
  const char *label;
  const char *json;
};

const raw_reject_case kRawRejects[] = {
    {"xray parser rejects bare sing-box outbound",
     R"({"type":"vless","server":"sb.example.com","server_port":443,"uuid":"11111111-2222-4333-8444-555555555555",)"
     R"("tls":{"enabled":true,"server_name":"sb.example.com","utls":{"enabled":true}}})"},
    {"xray parser rejects sing-box config with outbounds array",
     R"({"outbounds":[{"type":"vless","tag":"proxy","server":"sb.example.com","server_port":443,)"
     R"("uuid":"11111111-2222-4333-8444-555555555555"}],"route":{"auto_detect_interface":true}})"},
    {"xray parser rejects embedded NUL in TLS serverName",
     R"({"protocol":"vless","settings":{"vnext":[{"address":"xr.example.com","port":443,"users":[)"
     R"({"id":"11111111-2222-4333-8444-555555555555","encryption":"none"}]}]},"streamSettings":{"network":"tcp",)"
     R"("security":"tls","tlsSettings":{"serverName":"xr.exa\u0000mple.com"}}})"},
    {"xray parser rejects embedded NUL in Reality serverName",
     R"({"protocol":"vless","settings":{"vnext":[{"address":"xr.example.com","port":443,"users":[)"
     R"({"id":"11111111-2222-4333-8444-555555555555","encryption":"none"}]}]},"streamSettings":{"network":"tcp",)"
     R"("security":"reality","realitySettings":{"serverName":"xr.exa\u0000mple.com",)"
     R"("publicKey":"test-public-key","shortId":"01","fingerprint":"chrome"}}})"},
};

int run_raw_rejects() {
  selftest_cases cases;
  for (const raw_reject_case &row : kRawRejects) {
    ProxyConfigPtr parsed = xray_parser_parse_config_text(row.json, row.label);
    if (cases.check(!parsed, "%s", row.label)) continue;
    cases.detail("xray parser unexpectedly accepted sing-box JSON");
  }
  printf("proxy_capabilities_xray_raw_reject: %zu cases, %d failure(s)\n", sizeof kRawRejects / sizeof kRawRejects[0],
         cases.failures());
  return cases.failures();
}

// ---- tag filters ------------------------------------------------------------------

struct tag_match_case {
  int list;  // 0: the mixed list, 1: "blocked"
  const char *name;
  int expected;
};

const tag_match_case kTagMatches[] = {
    {0, "node beta 1", 1},           // a whole token
    {0, "VeryFastNode", 1},          // the glob *Fast*
    {0, "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1 server", 1},  // the flag token
    {0, "alphabet", 0},              // a token must stand whole
    {0, "beta blocked", 1},
    {1, "beta blocked", 1},
    {1, "beta allowed", 0},
};

int run_tag_filters() {
  selftest_cases cases;
  ProxyTagFilter lists[2], none, blanks;
  bool ok = config_proxies_tag_filter_compile("alpha,beta\t*Fast*\n\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1", &lists[0]) == 0 &&
            lists[0].active && lists[0].tokens.size() == 4;
  ok = ok && config_proxies_tag_filter_compile("blocked", &lists[1]) == 0 && lists[1].active &&
       lists[1].tokens.size() == 1;
  ok = ok && config_proxies_tag_filter_compile(nullptr, &none) == 0 && !none.active;
  ok = ok && config_proxies_tag_filter_compile(" ,\t\n", &blanks) == 0 && blanks.active && blanks.tokens.empty();
  std::vector<const tag_match_case *> mismatches;
  for (const tag_match_case &row : kTagMatches)
    if (config_proxies_tag_filter_match(row.name, lists[row.list]) != row.expected) mismatches.push_back(&row);
  if (cases.check(ok && mismatches.empty(), "subscription tag filters are compiled once with legacy matching semantics"))
    return 0;
  if (!ok) cases.detail("compiled lists differ");
  for (const tag_match_case *row : mismatches)
    cases.detail("list %d name '%s' expected %d", row->list, row->name, row->expected);
  return cases.failures();
}

int run_bare_happ_user_agent() {
  selftest_cases cases;
  if (selftests_importers_bare_happ_user_agent() == 0)
    cases.check(true, "Bare Happ User-Agent uses resolved subscription fields");
  else
    cases.fail("Bare Happ User-Agent is not assembled from subscription fields");
  return cases.failures();
}

// ---- application deep links ---------------------------------------------------------

int run_app_deep_link() {
  selftest_cases cases;
  const char *link = "incy://import/https://deeplink.example.com/private-token";
  std::string resolved;
  char message[128] = {};
  const bool app = subscription_is_app_link(link) == 1 && subscription_source_scheme_supported(link) == 1;
  const bool unchanged = subscription_resolve_ssconf(link, &resolved, message, sizeof message) == 0 && resolved == link;
  const bool masked = strcmp(subscription_url_mask(link), "https://deeplink.example.com/<masked>") == 0;
  if (app && unchanged && masked)
    cases.check(true, "incy:// subscription links use Marrowby bridge and fetch cache");
  else
    cases.fail("Subscription application deep-link scheme handling is inconsistent");
  return cases.failures();
}

// ---- subscription fetch, relay and cache ------------------------------------------

int run_cache_cases() {
  selftest_cases cases;
  std::string deviation;
  if (!cases.check(selftests_importers_translate_relay_logged(&deviation) == 0,
                   "Yandex Translate subscriptions are extracted before parsing") &&
      !deviation.empty())
    cases.detail("%s", deviation.c_str());
  // The collection case prints its own lines.
  const int gc_failed = selftests_importers_cache_gc() != 0 ? 1 : 0;
  if (selftests_importers_whitelist_cache_lifecycle() == 0)
    cases.check(true, "whitelist subscription cache fallback lifecycle");
  else
    cases.fail("whitelist subscription cache fallback lifecycle");
  if (selftests_importers_cli_cache_fallback() == 0)
    cases.check(true, "parse_subscription uses cache when HTTP transport is unavailable");
  else
    cases.fail("parse_subscription does not use cache when HTTP transport is unavailable");
  return cases.failures() + gc_failed;
}

}  // namespace

int selftests_proxy_importers() {
  const selftests_scratch_runtime_state state;
  int failures = state.ok() ? 0 : 1;
  if (!state.ok()) printf("[FAIL] proxy_importers scratch runtime state\n");
  failures += run_query_index_cases();
  // No matrix document of the router takes part in these cases.
  selftests_soft_matrix_off();
  failures += selftests_importers_amnezia_vpn_link();
  failures += selftests_importers_awg3_parser();
  failures += run_shadowsocks_endpoints();
  failures += run_raw_rejects();
  failures += proxy_capabilities_xray_raw_preserve();
  failures += selftests_importers_canonical_emit();
  failures += selftests_importers_reality_vision_route();
  failures += selftests_importers_security_alpn_routes();
  failures += selftests_importers_placeholder_filter();
  failures += selftests_importers_subscription_filter_cases();
  failures += run_tag_filters();
  failures += selftests_importers_mimicry_precedence();
  failures += run_bare_happ_user_agent();
  failures += run_app_deep_link();
  failures += run_cache_cases();
  failures += selftests_importers_canonical_mieru();
  failures += selftests_importers_canonical_tuic();
  failures += selftests_importers_canonical_anytls();
  printf("proxy_importers_total: %d failure(s)\n", failures);
  proxy_soft_matrix_clear_overrides();
  return failures;
}
