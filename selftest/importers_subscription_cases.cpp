// Cases of subscription parsing: provider placeholder entries, display names
// of unnamed proxies, the structural filters and the maximum count, filter
// counters summed over several cached sources of a section, the failover
// subscription's own pool, and which request header values win.
#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_pools.h"
#include "config/section_record.h"
#include "config/subscription_section.h"
#include "core/environment.h"
#include "core/runtime_state.h"
#include "platform/json_ptr.h"
#include "proxy/subscription_cache.h"
#include "proxy/subscription_filters.h"
#include "proxy/subscription_parse.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"
#include "selftest/case_report.h"
#include "selftest/proxy_importers_suites.h"
#include "selftest/subscription_scratch_cache.h"

namespace {

const char *or_null(const char *text) { return text ? text : "(null)"; }

// ---- placeholders -----------------------------------------------------------

struct placeholder_case {
  const char *label;
  const char *body;
  size_t entries;
  size_t failed;
};

const placeholder_case kPlaceholders[] = {
    {"subscription excludes Hiddify traffic info placeholder",
     "trojan://ab@0.01.20261231.time:1619?sni=fake_ip_for_sub_link&security=tls"
     "#%E2%8F%B3%200.01%2F1TB%20%F0%9F%93%85%2086%20Days\n"
     "trojan://fixture-pass@trojan.example.com:443?sni=trojan.example.com&security=tls#real-trojan\n",
     2, 1},
    {"subscription excludes Happ provider notice proxies",
     "vless://11111111-2222-4333-8444-555555555555@HappKeysHub:443#info\n"
     "vless://11111111-2222-4333-8444-555555555555@HappSupportBot:443#free\n"
     "vless://11111111-2222-4333-8444-555555555555@9383738:443#paid\n"
     "vless://11111111-2222-4333-8444-555555555555@9:443#servers\n"
     "vless://11111111-2222-4333-8444-555555555555@0:443#support\n"
     "vless://11111111-2222-4333-8444-555555555555@vless.example.com:443?security=tls#real-vless\n",
     6, 5},
};

// ---- display names ------------------------------------------------------------

struct name_case {
  const char *label;
  const char *body;
  const char *expected;
};

const name_case kNames[] = {
    {"URI subscription keeps fallback name out of ProxyConfig",
     "vless://11111111-2222-4333-8444-555555555555@vless.example.com:443?security=tls&type=tcp&sni=vless.example.com\n",
     "proxy_1"},
    {"Clash subscription keeps fallback name out of ProxyConfig",
     "proxies:\n  - type: vless\n    server: clash.example.com\n    port: 443\n"
     "    uuid: 11111111-2222-4333-8444-555555555555\n    network: tcp\n    tls: true\n",
     "proxy_1"},
    {"Xray subscription preserves missing name",
     R"([{"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"xray.example.com","port":443,)"
     R"("users":[{"id":"11111111-2222-4333-8444-555555555555","encryption":"none"}]}]},)"
     R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"xray.example.com"}}}]}])",
     nullptr},
    {"SIP008 subscription preserves missing remarks",
     R"({"servers":[{"server":"sip.example.com","server_port":8388,"method":"aes-128-gcm","password":"fixture-pass"}]})",
     nullptr},
};

// ---- structural filters -----------------------------------------------------------

const char *const kTwoLinks =
    "vless://11111111-2222-4333-8444-555555555555@ws.example.com:443?security=tls&type=ws&sni=ws.example.com"
    "&path=%2F#uri-ws\n"
    "trojan://fixture-pass@tcp.example.com:443?security=tls&type=tcp#uri-tcp\n";

SubscriptionFilter filter_of(const char *include_protocols, const char *include_transports,
                             const char *include_security, const char *exclude_security) {
  SubscriptionFilter f;
  f.include_protocols = include_protocols;
  f.include_transports = include_transports;
  f.include_security = include_security;
  f.exclude_security = exclude_security;
  return f;
}

struct filter_case {
  const char *label;
  std::string body;
  SubscriptionFilter filter;
  int max_proxies;
  size_t count;
  bool all_filtered;
};

std::string base64_ws_line() {
  // The standard Base64 of one vless ws line (fragment base64-ws).
  return "dmxlc3M6Ly8xMTExMTExMS0yMjIyLTQzMzMtODQ0NC01NTU1NTU1NTU1NTVAd3MuZXhhbXBsZS5jb206NDQzP3NlY3VyaXR5PXRscyZ0eXBlPXdzJnNuaT13cy5leGFtcGxlLmNvbSZwYXRoPSUyRiNiYXNlNjQtd3MK";
}

// ---- the sections of the pool cases -----------------------------------------------

std::string filter_status_path(const std::string &key) {
  return env_path("/tmp/kestrelix/subscription_filters_" + key + ".json");
}

// The three counters of a filter status file; false when it cannot be read.
bool read_filter_status(const std::string &key, int *seen, int *allowed, int *excluded) {
  json_ptr doc(json_object_from_file(filter_status_path(key).c_str()));
  if (!doc) return false;
  json_object *v = nullptr;
  *seen = json_object_object_get_ex(doc.get(), "seen", &v) ? json_object_get_int(v) : -1;
  *allowed = json_object_object_get_ex(doc.get(), "allowed", &v) ? json_object_get_int(v) : -1;
  *excluded = json_object_object_get_ex(doc.get(), "excluded", &v) ? json_object_get_int(v) : -1;
  return true;
}

bool status_is(const std::string &key, int seen, int allowed, int excluded) {
  int s = 0, a = 0, e = 0;
  return read_filter_status(key, &s, &a, &e) && s == seen && a == allowed && e == excluded;
}

bool store_cache(const char *url, const char *body) {
  SubscriptionOptions options;
  subscription_options_init(&options);
  return subscription_cache_store_for_url(url, body, &options) == 0;
}

void remove_cache(const char *url) {
  SubscriptionOptions options;
  subscription_options_init(&options);
  subscription_cache_remove_for_url(url, &options);
}

subscription_transport offline_transport(int timeout_ms, int max_proxies, bool stale) {
  subscription_transport t;
  t.timeout_ms = timeout_ms;
  t.max_proxies = max_proxies;
  t.network_allowed = false;
  t.cache_fallback = stale;
  return t;
}

bool reasons_contain(const section_build &b, const char *text) {
  return b.runtime_disabled && b.runtime_disabled_reason && b.runtime_disabled_reason->find(text) != std::string::npos;
}

// ---- cached multi-source filters ------------------------------------------------

const char *const kFilterSection = "__subscription_filter_empty_pool_selftest__";
const char *const kXrayFilterSection = "__xray_filter_empty_pool_selftest__";
const char *const kFirstUrl = "https://filters.example.invalid/first";
const char *const kSecondUrl = "https://filters.example.invalid/second";
const char kXrayTwoVless[] =
    R"({"outbounds":[{"tag":"first","protocol":"vless","settings":{"vnext":[{"address":"first.example.com",)"
    R"("port":443,"users":[{"id":"11111111-2222-4333-8444-555555555555","encryption":"none"}]}]}},)"
    R"({"tag":"second","protocol":"vless","settings":{"vnext":[{"address":"second.example.com","port":443,)"
    R"("users":[{"id":"11111111-2222-4333-8444-555555555555","encryption":"none"}]}]}}]})";

// The section joins the configuration with an empty build beside it.
section_record *add_section(config_record *config, apply_build &build, const char *name) {
  build.sections.emplace_back();
  config->sections.emplace_back(new section_record());
  section_record *s = config->sections.back().get();
  s->uci_name = name;
  s->display_name = name;
  s->enabled = true;
  return s;
}

// Steps of the case; each returns false at the first deviation.
bool filters_sum_over_sources(const section_record *a, section_build &b) {
  config_proxies_build_section_pool(a, b, offline_transport(1000, 8, true), nullptr);
  const auto &pool = b.parsed_proxies;
  return pool.size() == 1 && pool[0]->subscription->url_index == 1 && pool[0]->subscription->url_count == 2 &&
         !b.subscription_all_filtered && status_is(a->uci_name, 2, 1, 1);
}

bool rebuild_releases_stale_pool(config_record *config, apply_build &build, section_record *a, section_build &b) {
  a->subscription_include_transports.reset();
  a->subscription_exclude_security = "tls";
  config_proxies_build_section_pool(a, b, offline_transport(1000, 8, true), nullptr);
  if (!b.parsed_proxies.empty() || !b.subscription_all_filtered || !status_is(a->uci_name, 2, 0, 2))
    return false;
  config_proxies_disable_empty_sections(config, build);
  return !b.enabled;
}

bool xray_pool_filtered_away(config_record *config, apply_build &build, const section_record *b, section_build &sb) {
  config_proxies_build_section_pool(b, sb, subscription_transport{}, nullptr);
  if (!sb.parsed_proxies.empty() || !sb.subscription_all_filtered) return false;
  config_proxies_disable_empty_sections(config, build);
  return !sb.enabled && reasons_contain(sb, "all proxies were excluded by filters");
}

int run_cached_filters_pool(std::string *stage) {
  *stage = "cache store";
  if (!store_cache(kFirstUrl, "vless://11111111-2222-4333-8444-555555555555@first.example.com:443"
                              "?security=tls&type=ws#first\n") ||
      !store_cache(kSecondUrl, "trojan://fixture-pass@second.example.com:443?security=tls&type=tcp#second\n"))
    return -1;
  config_record config;
  apply_build build;
  section_record *a = add_section(&config, build, kFilterSection);
  a->subscription_url = config_list{kFirstUrl, kSecondUrl};
  a->subscription_include_transports = "ws";
  build.sections[0].parsed_proxies.push_back(proxy_config_new());  // the stale pool
  build.sections[0].parsed_proxy_names.emplace_back();
  *stage = "first build";
  if (!filters_sum_over_sources(a, build.sections[0])) return -1;
  *stage = "all-filtered rebuild";
  if (!rebuild_releases_stale_pool(&config, build, a, build.sections[0])) return -1;
  {
    // The xray section joins the configuration only now.
    section_record *b = add_section(&config, build, kXrayFilterSection);
    b->proxy_config_type = "xray";
    b->outbound_json = kXrayTwoVless;
    b->subscription_exclude_tags = "*";
    *stage = "xray pool";
    if (!xray_pool_filtered_away(&config, build, b, build.sections[1])) return -1;
  }
  return 0;
}

void clean_cached_filters_pool() {
  remove_cache(kFirstUrl);
  remove_cache(kSecondUrl);
  unlink(filter_status_path(kFilterSection).c_str());
  runtime_state_delete_subscription_tag(kFilterSection);
  runtime_state_delete_subscription_tag(kXrayFilterSection);
}

// ---- failover subscription --------------------------------------------------------

const char *const kFailoverSection = "__failover_subscription_integration_selftest__";
const char *const kFailoverUrl = "https://failover.example.invalid/backup";

std::string failover_key() { return std::string(kFailoverSection) + "__failover_subscription"; }

// The tag list the runtime state keeps for the failover pool.
std::string failover_tags_text() {
  runtime_state_lock();
  std::string text;
  if (runtime_state_open() == 0) {
    json_object *subscriptions = nullptr, *tags = nullptr, *entry = nullptr;
    json_object *doc = runtime_state_doc();
    if (doc && json_object_object_get_ex(doc, "subscriptions", &subscriptions) &&
        json_object_object_get_ex(subscriptions, "tags", &tags) &&
        json_object_object_get_ex(tags, failover_key().c_str(), &entry) && json_object_is_type(entry, json_type_array))
      text = json_object_to_json_string_ext(entry, JSON_C_TO_STRING_PLAIN);
    runtime_state_close();
  }
  runtime_state_unlock();
  return text;
}

bool failover_pool_is_separate(const section_build &s, const ProxyConfig *main_record, std::string *stage) {
  const std::string tags = failover_tags_text();
  const bool tags_ok = tags.find("backup-vless") != std::string::npos && tags.find("backup-trojan") == std::string::npos;
  const bool main_ok = s.parsed_proxies.size() == 1 && s.parsed_proxies[0].get() == main_record &&
                       main_record->subscription->name == "primary-sentinel";
  const bool failover_ok = s.failover_proxy_records.size() == 1 &&
                           s.failover_proxy_records[0]->type == PROXY_TYPE_VLESS &&
                           s.failover_proxy_records[0]->role == PROXY_ROLE_FAILOVER;
  const bool mark_cleared = !s.failover_runtime_disabled && !s.failover_runtime_disabled_reason;
  const bool status_ok = status_is(failover_key(), 2, 1, 1);
  *stage = !tags_ok ? "runtime-state tags" : !status_ok ? "filter status" : !main_ok ? "main pool" : !failover_ok ? "failover pool" : "unavailable mark";
  return tags_ok && status_ok && main_ok && failover_ok && mark_cleared;
}

int run_failover_subscription(std::string *stage) {
  *stage = "cache store";
  if (!store_cache(kFailoverUrl,
                   "vless://11111111-2222-4333-8444-555555555555@backup.example.com:443?security=tls&type=ws"
                   "#backup-vless\n"
                   "trojan://fixture-pass@backup.example.com:443?security=tls&type=tcp#backup-trojan\n"))
    return -1;
  config_record config;
  apply_build build;
  section_record *s = add_section(&config, build, kFailoverSection);
  section_build &b = build.sections[0];
  s->connection_type = SECTION_TYPE_VPN;
  s->failover_configured = true;
  s->failover_enabled = true;
  b.failover_enabled = true;
  s->failover_type = "proxy";
  s->failover_proxy_type = "subscription";
  s->failover_proxy = kFailoverUrl;
  s->subscription_include_protocols = "vless";
  b.failover_runtime_disabled = true;
  b.failover_runtime_disabled_reason = "failover_subscription_unavailable";
  ProxyConfigPtr main_record = proxy_config_new();
  ProxyConfig *main_pointer = main_record.get();
  main_record->subscription->name = "primary-sentinel";
  b.parsed_proxies.push_back(std::move(main_record));
  b.parsed_proxy_names.emplace_back();

  const subscription_transport transport = offline_transport(1000, 8, true);
  config_proxies_parse_section(s, b, transport, &config);
  if (!failover_pool_is_separate(b, main_pointer, stage)) return -1;
  // Failover switched off: its filter report goes away.
  s->failover_enabled = false;
  b.failover_enabled = false;
  config_proxies_parse_section(s, b, transport, &config);
  *stage = "status file after failover off";
  return access(filter_status_path(failover_key()).c_str(), F_OK) != 0 && errno == ENOENT ? 0 : -1;
}

void clean_failover_subscription() {
  unlink(filter_status_path(failover_key()).c_str());
  remove_cache(kFailoverUrl);
  runtime_state_delete_subscription_tag(failover_key().c_str());
}

// The two pool cases in their own cache directory, cleaned up in every outcome.
int cached_filters_pool_case(std::string *stage) {
  *stage = "cache directory";
  selftests_scratch_cache dir("/tmp/kestrelix-filter-pool-cache.XXXXXX");
  const int result = dir.ok() ? run_cached_filters_pool(stage) : -1;
  clean_cached_filters_pool();
  return result;
}

int failover_subscription_case(std::string *stage) {
  *stage = "cache directory";
  selftests_scratch_cache dir("/tmp/kestrelix-failover-cache.XXXXXX");
  const int result = dir.ok() ? run_failover_subscription(stage) : -1;
  clean_failover_subscription();
  return result;
}

// ---- request header precedence ------------------------------------------------------

struct header_values {
  const char *user_agent, *device_model, *device_os, *os_version, *app_version, *hwid;
};

bool options_are(const SubscriptionOptions &o, const header_values &v) {
  auto same = [](const char *a, const char *b) { return a && b && strcmp(a, b) == 0; };
  return same(o.user_agent, v.user_agent) && same(o.device_model, v.device_model) && same(o.device_os, v.device_os) &&
         same(o.os_version, v.os_version) && same(o.app_version, v.app_version) && same(o.hwid, v.hwid);
}

void set_global_mimicry(config_record *config) {
  config->subscription_user_agent = "global-agent";
  config->subscription_device_model = "global-model";
  config->subscription_device_os = "global-os";
  config->subscription_os_version = "global-os-version";
  config->subscription_app_version = "global-app-version";
  config->subscription_hwid = "global-hwid";
}

// ---- the bare Happ User-Agent ---------------------------------------------------------

struct happ_case {
  const char *user_agent;
  const char *app_version;
  const char *hwid;
  const char *expected;  // "%s" stands for the device id
};

const char *const kDeviceId = "12345678901234567890";

const happ_case kHappCases[] = {
    {"Happ", "3.26.3(1875)", kDeviceId, "Happ/3.26.3/Android/%s"},
    {"Happ", "3.26.4", kDeviceId, "Happ/3.26.4/Android/%s"},
    {"Happ/3.26.3/Android/custom", "3.26.3(1875)", kDeviceId, "Happ/3.26.3/Android/custom"},
    {"Happ", nullptr, kDeviceId, "Happ"},
    {"Happ", "3.26.3", "", "Happ"},
};

}  // namespace

int selftests_importers_placeholder_filter() {
  selftest_cases cases;
  for (const placeholder_case &row : kPlaceholders) {
    SubscriptionOptions options;
    subscription_options_init(&options);
    SubscriptionResult result;
    const int err = subscription_parse_text(row.body, &result, &options);
    const char *server = result.count() ? result.proxies[0]->server.c_str() : nullptr;
    const bool real = server && strstr(server, ".example.com") != nullptr;
    if (cases.check(err == 0 && result.count() == 1 && real && result.entries == row.entries &&
                        result.failed == row.failed,
                    "%s", row.label))
      continue;
    cases.detail("err=%d count=%zu server=%s", err, result.count(), or_null(server));
  }
  return cases.failures();
}

int selftests_importers_fallback_name_case(const char *label, const char *body, const char *expected_name) {
  selftest_cases cases;
  SubscriptionOptions options;
  subscription_options_init(&options);
  SubscriptionResult result;
  const int err = subscription_parse_text(body, &result, &options);
  const bool one = err == 0 && result.count() == 1;
  const bool unnamed = one && result.proxies[0]->name.empty();
  const char *display = one ? subscription_result_proxy_name(&result, 0) : nullptr;
  const bool same = expected_name ? display && strcmp(display, expected_name) == 0 : display == nullptr;
  if (cases.check(one && unnamed && same, "%s", label)) return 0;
  cases.detail("err=%d count=%zu runtime_name=%s expected_runtime=(null) display_name=%s expected_display=%s", err,
               result.count(), one && !unnamed ? result.proxies[0]->name.c_str() : "(null)", or_null(display),
               or_null(expected_name));
  return 1;
}

int selftests_importers_filter_case(const char *label, const char *body, const SubscriptionFilter *filter,
                                    int max_proxies, size_t expected_count, bool expected_all_filtered) {
  selftest_cases cases;
  SubscriptionOptions options;
  subscription_options_init(&options);
  options.max_proxies = max_proxies;
  options.filter = filter;
  SubscriptionResult result;
  const int err = subscription_parse_text(body, &result, &options);
  const bool ok = err == 0 && result.count() == expected_count && result.all_excluded == expected_all_filtered &&
                  result.filter_seen != 0 && result.filter_allowed == result.count();
  if (cases.check(ok, "%s", label)) return 0;
  cases.detail("err=%d count=%zu all_filtered=%d seen=%zu allowed=%zu excluded=%zu", err, result.count(),
               result.all_excluded ? 1 : 0, result.filter_seen, result.filter_allowed, result.filter_excluded);
  return 1;
}

int selftests_importers_cached_filters_pool() {
  std::string stage;
  return cached_filters_pool_case(&stage);
}

int selftests_importers_failover_subscription() {
  std::string stage;
  return failover_subscription_case(&stage);
}

int selftests_importers_mimicry_precedence() {
  selftest_cases cases;
  config_record config;
  set_global_mimicry(&config);
  section_record section;
  SubscriptionOptions options;
  subscription_options_init(&options);
  subscription_options_for_section(&options, &section, &config);
  if (!options_are(options, {"global-agent", "global-model", "global-os", "global-os-version", "global-app-version",
                             "global-hwid"}))
    cases.fail("Global subscription mimicry defaults are not applied consistently");

  section.subscription_user_agent = "section-agent";
  section.subscription_device_os = "section-os";
  section.subscription_hwid = "section-hwid";
  subscription_options_init(&options);
  subscription_options_for_section(&options, &section, &config);
  if (!options_are(options, {"section-agent", "global-model", "section-os", "global-os-version",
                             "global-app-version", "section-hwid"}))
    cases.fail("Per-section subscription mimicry does not override global values independently");

  config.whitelist_subscription_user_agent = "whitelist-agent";
  config.whitelist_subscription_device_os = "whitelist-os";
  subscription_options_init(&options);
  subscription_options_apply_global(&options, &config);
  if (!options_are(options, {"whitelist-agent", "global-model", "whitelist-os", "global-os-version",
                             "global-app-version", "global-hwid"}))
    cases.fail("Whitelist subscription mimicry precedence is inconsistent");
  if (cases.failures() == 0) cases.check(true, "Subscription mimicry uses global defaults with per-field section overrides");
  return cases.failures();
}

int selftests_importers_bare_happ_user_agent() {
  for (const happ_case &row : kHappCases) {
    SubscriptionOptions options;
    subscription_options_init(&options);
    options.device_os = "Android";
    options.user_agent = row.user_agent;
    options.hwid = row.hwid;
    options.app_version = row.app_version;
    SubscriptionDeviceHeaders headers;
    subscription_build_device_headers(&options, "selftest", &headers);
    char expected[128];
    snprintf(expected, sizeof expected, row.expected, kDeviceId);
    if (!headers.user_agent || strcmp(headers.user_agent, expected) != 0) return -1;
    if (row.app_version && (!headers.app_version || strcmp(headers.app_version, row.app_version) != 0)) return -1;
  }
  return 0;
}

int selftests_importers_subscription_filter_cases() {
  selftest_cases cases;
  int failures = 0;
  for (const name_case &row : kNames)
    failures += selftests_importers_fallback_name_case(row.label, row.body, row.expected);

  const SubscriptionFilter uri_filter = filter_of("vless trojan", "ws", "tls", nullptr);
  const filter_case filters[] = {
      {"subscription URI structural filters run before result admission", kTwoLinks, uri_filter, 8, 1, false},
      {"subscription all-filtered result is successful and distinct", kTwoLinks,
       filter_of(nullptr, nullptr, nullptr, "tls"), 8, 0, true},
      {"base64 subscription uses structural filters", base64_ws_line(), uri_filter, 8, 1, false},
      {"Clash max count applies to accepted proxies",
       "proxies:\n  - name: first-vless\n    type: vless\n    server: first.example.com\n    port: 443\n"
       "    uuid: 11111111-2222-4333-8444-555555555555\n    network: ws\n    tls: true\n"
       "  - name: second-trojan\n    type: trojan\n    server: second.example.com\n    port: 443\n"
       "    password: fixture-pass\n    network: tcp\n    tls: true\n",
       filter_of("trojan", nullptr, nullptr, nullptr), 1, 1, false},
      {"Xray max count applies to accepted proxies",
       R"([{"remarks":"xray","outbounds":[)"
       R"({"protocol":"vless","settings":{"vnext":[{"address":"ws.example.com","port":443,"users":[)"
       R"({"id":"11111111-2222-4333-8444-555555555555","encryption":"none"}]}]},"streamSettings":{"network":"ws"}},)"
       R"({"protocol":"vless","settings":{"vnext":[{"address":"grpc.example.com","port":443,"users":[)"
       R"({"id":"11111111-2222-4333-8444-555555555555","encryption":"none"}]}]},)"
       R"("streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"test"}}}]}])",
       filter_of(nullptr, "grpc", nullptr, nullptr), 1, 1, false},
      {"SIP008 subscription uses structural filters",
       R"({"servers":[{"server":"sip.example.com","server_port":8388,"method":"aes-128-gcm",)"
       R"("password":"fixture-pass","remarks":"sip008"}]})",
       filter_of("shadowsocks", nullptr, "none", nullptr), 8, 1, false},
  };
  for (const filter_case &row : filters)
    failures += selftests_importers_filter_case(row.label, row.body.c_str(), &row.filter, row.max_proxies, row.count,
                                                row.all_filtered);

  std::string stage;
  int result = cached_filters_pool_case(&stage);
  if (!cases.check(result == 0, "cached multi-source filters aggregate, clear stale pool, and disable section")) {
    cases.detail("stage=%s", stage.c_str());
    failures++;
  }
  result = failover_subscription_case(&stage);
  if (!cases.check(result == 0, "failover subscription reuses cached subscription parsing and filters without "
                                "mutating the main pool")) {
    cases.detail("stage=%s", stage.c_str());
    failures++;
  }
  return failures;
}
