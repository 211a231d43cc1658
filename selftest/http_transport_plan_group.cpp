// The http_transport_plan group: how the daemon's own requests reach the
// network when direct access may be blocked (transport selection through
// the bootstrap proxy and its resolver, the per-request bootstrap retry, the
// fallback fetch that follows the process transport state, list and
// subscription fallbacks, the bootstrap source settings, the FPTN release
// redirect). Every fetch goes to a recording double and every name to a fake
// resolver; the process-wide state it changes is put back at the end.
#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "apply/bootstrap_policy.h"
#include "apply/bootstrap_runtime.h"
#include "components/release_install.h"
#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_pools.h"
#include "config/section_record.h"
#include "core/bootstrap_route.h"
#include "core/daemon_state.h"
#include "core/github_release.h"
#include "core/http_client.h"
#include "core/http_fallback.h"
#include "core/http_transport.h"
#include "core/http_transport_state.h"
#include "core/uci_access.h"
#include "lists/list_fetch.h"
#include "proxy/subscription_bridge.h"
#include "proxy/subscription_relay.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"
#include "selftest/case_report.h"
#include "selftest/policy_row_cases.h"
#include "selftest/scratch_runtime_state.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr const char *kBootstrapProxy = "socks5://127.0.0.2:19999";
constexpr const char *kOtherSocksProxy = "socks5://127.0.0.1:20000";
constexpr const char *kLocalHttpProxy = "http://127.0.0.1:18080";
constexpr const char *kResolverTarget = "https://resolver.test/resource";
constexpr const char *kOriginUrl = "https://origin.test/start";
constexpr const char *kRedirectUrl = "https://redirect.test:8443/final";
constexpr const char *kUnresolvableRedirect = "https://unresolvable.test/final";
constexpr const char *kLiteralUrl = "https://192.0.2.10/resource";
constexpr const char *kPinnedAddress = "192.0.2.1";
constexpr size_t kResolverUrlMax = 256;

// ---- the fake bootstrap resolver ----

struct selftests_bootstrap_resolver_fake_state {
  int calls = 0;
  std::string last_url;
};
selftests_bootstrap_resolver_fake_state g_resolver;

http_resolve_list selftests_bootstrap_resolver_fake(const char *url, const char *) {
  ++g_resolver.calls;
  g_resolver.last_url = url ? std::string(url).substr(0, kResolverUrlMax - 1) : "";
  std::string host;
  int port = 0;
  if (!url || http_url_host_port(url, host, HTTP_URL_HOST_MAX, &port) != 0) return nullptr;
  const std::string entry = "+" + host + ":" + std::to_string(port) + ":" + kPinnedAddress;
  return http_resolve_list(curl_slist_append(nullptr, entry.c_str()));
}

const http_bootstrap_resolver_fn kFakeResolver = selftests_bootstrap_resolver_fake;
const http_bootstrap_resolver_fn kNoResolver = nullptr;

// ---- the recording fetch double ----

constexpr int kMockSlots = 2;

struct selftests_http_fetch_mock_state {
  int32_t calls = 0;
  int32_t failures_left = 0;
  bool network_failures = false;
  int32_t kind[kMockSlots] = {};
  bool fallback_api[kMockSlots] = {};
  std::string proxy[kMockSlots];
};

long selftests_http_fetch_mock(const http_fetch_ctx_t &ctx, selftests_http_fetch_mock_state &mock,
                               http_fetch_result_t &result) {
  if (mock.calls >= kMockSlots) return -1;
  mock.kind[mock.calls] = ctx.route;
  mock.fallback_api[mock.calls] = ctx.use_fallback_api;
  mock.proxy[mock.calls] = ctx.proxy;
  ++mock.calls;
  if (mock.failures_left == 0) {
    result.status = 0;
    return 0;
  }
  --mock.failures_left;
  result.status = -1;
  result.external_failed = true;
  result.network_failure = mock.network_failures;
  return -1;
}

auto fetch_into(selftests_http_fetch_mock_state &mock) {
  return [&mock](const http_fetch_ctx_t &ctx, http_fetch_result_t &result) {
    return selftests_http_fetch_mock(ctx, mock, result);
  };
}

// ---- a bootstrap runtime whose proxy works ----

std::optional<std::string> fixture_bootstrap_url() { return std::string(kBootstrapProxy); }
void fixture_ignore(const char *) {}
const bootstrap_route_hooks kFixtureBootstrap{fixture_bootstrap_url, fixture_bootstrap_url, fixture_ignore,
                                              fixture_ignore, nullptr};

// Installs the fixture runtime for the scope and puts back what was there.
class bootstrap_runtime_scope {
 public:
  explicit bootstrap_runtime_scope(const bootstrap_route_hooks *hooks) : saved_(bootstrap_route_install(hooks)) {}
  ~bootstrap_runtime_scope() { bootstrap_route_install(saved_); }
  bootstrap_runtime_scope(const bootstrap_runtime_scope &) = delete;
  bootstrap_runtime_scope &operator=(const bootstrap_runtime_scope &) = delete;

 private:
  const bootstrap_route_hooks *saved_;
};

// The process state the group changes, restored when it ends.
class process_state_guard {
 public:
  process_state_guard()
      : state_(http_transport_get_state()),
        detail_(http_transport_get_detail()),
        direct_(direct_internet_get_state()),
        daemon_(daemon_mode.load()) {}
  ~process_state_guard() {
    http_transport_set_state_detail(state_, detail_.empty() ? nullptr : detail_.c_str());
    direct_internet_set_state(direct_);
    daemon_mode.store(daemon_);
  }
  process_state_guard(const process_state_guard &) = delete;
  process_state_guard &operator=(const process_state_guard &) = delete;

 private:
  int state_;
  std::string detail_;
  int direct_;
  int daemon_;
};

// ---- 1. transport selection ----

struct selected {
  int rc = 0;
  http_transport_t transport;
  int resolver_calls = 0;
};

selected select_transport(const char *url, const char *proxy, http_bootstrap_resolver_fn resolver,
                          bool system_dns_broken = false, const char *label = nullptr) {
  g_resolver = {};
  selected s;
  s.rc = http_transport_select_ex(url, proxy, &s.transport, resolver, system_dns_broken, label);
  s.resolver_calls = g_resolver.calls;
  return s;
}

bool single_pin(const http_transport_t &t, const std::string &entry) {
  const curl_slist *pins = t.resolve_pins.get();
  return pins && pins->next == nullptr && pins->data && entry == pins->data;
}

bool is_plain_proxy(const selected &s, const char *proxy) {
  return s.rc == 0 && s.transport.kind == HTTP_TRANSPORT_KIND_PROXY && s.transport.has_proxy &&
         s.transport.proxy == proxy && !s.transport.resolve_pins && !s.transport.bootstrap_resolved &&
         s.resolver_calls == 0;
}

std::vector<std::string> selection_faults() {
  std::vector<std::string> faults;
  auto expect = [&faults](bool ok, const char *what) {
    if (!ok) faults.emplace_back(what);
  };
  selected boot = select_transport(kResolverTarget, kBootstrapProxy, kFakeResolver);
  expect(boot.rc == 0 && boot.transport.kind == HTTP_TRANSPORT_KIND_PROXY && boot.transport.proxy == kBootstrapProxy &&
             boot.transport.resolve_pins && boot.transport.bootstrap_resolved && boot.resolver_calls == 1,
         "bootstrap proxy resolves the target once through the bootstrap resolver");
  expect(is_plain_proxy(select_transport(kResolverTarget, kOtherSocksProxy, kFakeResolver), kOtherSocksProxy),
         "another SOCKS proxy never calls the bootstrap resolver");
  selected direct = select_transport(kResolverTarget, nullptr, kFakeResolver);
  expect(direct.rc == 0 && direct.transport.kind == HTTP_TRANSPORT_KIND_DIRECT && !direct.transport.has_proxy &&
             !direct.transport.resolve_pins && !direct.transport.bootstrap_resolved && direct.resolver_calls == 0,
         "no proxy is a plain direct transport");
  selected broken = select_transport(kResolverTarget, nullptr, kFakeResolver, true);
  expect(broken.rc == -5 && !broken.transport.has_proxy && !broken.transport.resolve_pins && broken.resolver_calls == 0,
         "direct with broken system DNS is refused");
  expect(is_plain_proxy(select_transport(kLiteralUrl, kBootstrapProxy, kFakeResolver), kBootstrapProxy),
         "a literal address is never resolved");

  selected origin = select_transport(kOriginUrl, kBootstrapProxy, kFakeResolver, false, "redacted source");
  http_transport_t redirected;
  const int redirect_rc = http_transport_select_inherited(origin.transport, kRedirectUrl, &redirected, kFakeResolver, false);
  expect(origin.rc == 0 && origin.transport.label == "redacted source" && redirect_rc == 0 &&
             redirected.proxy == kBootstrapProxy &&
             single_pin(redirected, std::string("+redirect.test:8443:") + kPinnedAddress) &&
             redirected.bootstrap_resolved && redirected.label == "redacted source" && g_resolver.calls == 2 &&
             g_resolver.last_url == kRedirectUrl,
         "a redirect keeps proxy and label and is resolved again for its own host and port");
  http_transport_t unresolved;
  const int unresolved_rc =
      http_transport_select_inherited(origin.transport, kUnresolvableRedirect, &unresolved, kNoResolver, false);
  expect(unresolved_rc == -5 && !unresolved.has_proxy && !unresolved.resolve_pins,
         "a redirect that cannot be resolved is refused");
  http_transport_free(&redirected);
  http_transport_free(&unresolved);
  selected no_resolver = select_transport(kResolverTarget, kBootstrapProxy, kNoResolver);
  expect(no_resolver.rc == -5 && !no_resolver.transport.resolve_pins && !no_resolver.transport.bootstrap_resolved,
         "the bootstrap proxy without a resolver is refused");
  for (selected *s : {&boot, &direct, &broken, &origin, &no_resolver}) http_transport_free(&s->transport);
  return faults;
}

void case_transport_selection(selftest_cases &cases) {
  const std::vector<std::string> faults = selection_faults();
  if (!cases.check(faults.empty(), "Bootstrap SOCKS transport uses bootstrap target resolution exclusively"))
    for (const auto &f : faults) cases.detail("%s", f.c_str());
}

// ---- 2. per-request retry ----

constexpr int kTransferFailedStatus = -4;

int selftests_http_retry_via_bootstrap_cases() {
  http_response_t timed_out;
  timed_out.curl_code = CURLE_OPERATION_TIMEDOUT;
  http_response_t fine;
  http_request_t request;
  request.retry_proxy = kBootstrapProxy;
  bool ok = http_should_retry_via_bootstrap(&request, kTransferFailedStatus, &timed_out) &&
            !http_should_retry_via_bootstrap(&request, 0, &fine);
  request.transport_proxy = kLocalHttpProxy;
  ok = ok && http_should_retry_via_bootstrap(&request, kTransferFailedStatus, &timed_out);
  request.transport_proxy = kBootstrapProxy;
  ok = ok && !http_should_retry_via_bootstrap(&request, kTransferFailedStatus, &timed_out);
  return ok ? 0 : -1;
}

void case_retry_via_bootstrap(selftest_cases &cases) {
  cases.check(selftests_http_retry_via_bootstrap_cases() == 0, "Per-request network fallback is limited to network failures");
}

// ---- 3. FPTN release redirect ----

void case_fptn_release(selftest_cases &cases) {
  const char *latest = "https://github.com/example/project/releases/latest";
  std::string tag;
  const bool found =
      github_release_tag_from_url(latest, "https://github.com/example/project/releases/tag/openwrt-client-0.4.27", tag, 64) ==
          0 &&
      tag == "openwrt-client-0.4.27";
  std::string ignored;
  const bool refused =
      github_release_tag_from_url(latest, "https://github.com/example/other/releases/tag/openwrt-client-0.4.27", ignored,
                                  64) != 0 &&
      github_release_tag_from_url(latest, "https://github.com/example/project/releases/tag/", ignored, 64) != 0;
  std::string version;
  release_asset asset;
  const char *file = "fptn-client-0.4.27-openwrt-24.10.x-aarch64_cortex-a53.ipk";
  const std::string url_tail = std::string("/releases/download/openwrt-client-0.4.27/") + file;
  // The package lands in a private download directory under /tmp.
  const char *dir = "/tmp/kestrelix-release.selftest";
  const bool package = fptn_release_package_name("openwrt-client-0.4.27", "24.10.x", "aarch64_cortex-a53", &version,
                                                 &asset) == 0 &&
                       version == "0.4.27" && asset.name == file && asset.url.size() > url_tail.size() &&
                       asset.url.compare(asset.url.size() - url_tail.size(), url_tail.size(), url_tail) == 0 &&
                       release_package_path(dir, asset) == std::string(dir) + "/" + file;
  if (!cases.check(found && refused && package, "FPTN latest release redirect resolves the expected package"))
    cases.detail("tag=%s version=%s asset=%s", tag.c_str(), version.c_str(), asset.url.c_str());
}

// ---- 4. list fallback ----

std::string list_fallback_for(const char *attempt_proxy) {
  http_fetch_ctx_t attempt;
  attempt.proxy = attempt_proxy;
  lists_download_context ctx;
  ctx.attempt = &attempt;
  return lists_download_fallback_proxy(&ctx);
}

void case_list_fallback(selftest_cases &cases) {
  if (list_fallback_for("") != kBootstrapProxy)
    cases.fail("Direct list requests expose the local bootstrap fallback");
  else if (!list_fallback_for(kBootstrapProxy).empty())
    cases.fail("Bootstrap list requests do not recurse into the same fallback");
  else if (list_fallback_for(kLocalHttpProxy) != kBootstrapProxy)
    cases.fail("Alternate selected list proxies can fall back to the local bootstrap");
  else
    cases.check(true, "List fallback avoids recursion and covers alternate selected proxies");
}

// ---- 5. subscription fallback ----

bool subscription_bootstrap_retry_holds() {
  SubscriptionResult network_failed;
  network_failed.network_failure = true;
  SubscriptionResult other_failure;
  subscription_transport direct;
  subscription_transport via_bootstrap;
  via_bootstrap.proxy_url = kBootstrapProxy;
  subscription_transport via_http;
  via_http.proxy_url = kLocalHttpProxy;
  subscription_transport offline;
  offline.network_allowed = false;
  bool ok;
  {
    bootstrap_runtime_scope runtime(&kFixtureBootstrap);
    ok = config_proxies_should_retry_via_bootstrap(true, direct, network_failed) == 1 &&
         config_proxies_should_retry_via_bootstrap(true, direct, other_failure) == 0 &&
         config_proxies_should_retry_via_bootstrap(true, via_bootstrap, network_failed) == 0 &&
         config_proxies_should_retry_via_bootstrap(true, via_http, network_failed) == 1 &&
         config_proxies_should_retry_via_bootstrap(true, offline, network_failed) == 0;
  }
  bootstrap_runtime_scope none(nullptr);
  return ok && config_proxies_should_retry_via_bootstrap(true, direct, network_failed) == 0;
}

bool subscription_relay_retry_holds() {
  const char *url = "https://sub.example.com/list";
  config_record_ptr config(new config_record());
  bool ok = config_proxies_should_retry_via_relay(config.get(), url, true, nullptr) == 0;
  config->subscription_via_yandex_translate = true;
  const SubscriptionOptions defaults;
  const std::string relayed = std::string("https://") + SUBSCRIPTION_RELAY_HOST + "/translate?url=x";
  ok = ok && config_proxies_should_retry_via_relay(config.get(), url, true, &defaults) == 1 &&
       config_proxies_should_retry_via_relay(config.get(), url, false, &defaults) == 0 &&
       config_proxies_should_retry_via_relay(config.get(), relayed.c_str(), true, &defaults) == 0;
  for (const char *app_link : {"happ://add/example", "v2raytun://import/example", "incy://import/example"})
    ok = ok && config_proxies_should_retry_via_relay(config.get(), app_link, true, &defaults) == 0;
  return ok;
}

section_record_ptr named_section(const char *name) {
  section_record_ptr section(new section_record());
  section->uci_name = name;
  return section;
}

bool bootstrap_failed_section_holds() {
  config_record_ptr config(new config_record());
  config->sections.push_back(named_section("failed"));
  apply_build build(*config);
  section_build &failed = build.sections.back();
  failed.bootstrap_transport_failed = true;
  std::string name;
  bool ok = config_proxies_bootstrap_failed_section(config.get(), build, &name) == 1 && name == "failed";
  failed.bootstrap_transport_succeeded = true;
  ok = ok && config_proxies_bootstrap_failed_section(config.get(), build, &name) == 0;
  failed.bootstrap_transport_succeeded = false;
  config->sections.push_back(named_section("succeeded"));
  build.sections.emplace_back().bootstrap_transport_succeeded = true;
  return ok && config_proxies_bootstrap_failed_section(config.get(), build, &name) == 0;
}

bool subscription_error_classes_hold() {
  return subscription_error_is_network("dial tcp: connection refused") == 1 &&
         subscription_error_is_network("marrowby-bridge timed out after 10000 ms") == 1 &&
         subscription_error_is_network("subscription server returned HTTP 429") == 0 &&
         subscription_error_is_network("subscription access denied by provider") == 0;
}

void case_subscription_fallback(selftest_cases &cases) {
  const bool bootstrap = subscription_bootstrap_retry_holds();
  const bool relay = subscription_relay_retry_holds();
  const bool failed_section = bootstrap_failed_section_holds();
  const bool errors = subscription_error_classes_hold();
  if (!cases.check(bootstrap && relay && failed_section && errors,
                   "Subscription fallback is isolated to one direct URL network failure"))
    cases.detail("bootstrap retry=%d relay retry=%d failed section=%d error classes=%d", bootstrap, relay,
                 failed_section, errors);
}

// ---- 6. bootstrap source settings ----

void case_bootstrap_sources(selftest_cases &cases) {
  config_record_ptr config(new config_record());
  config->auto_fallback_source = "url";
  config->auto_fallback_two_stage = true;
  config->whitelist_proxy = "https://whitelist.example.com/subscription";
  bool ok = bootstrap_whitelist_source(config.get()) == std::optional<std::string>(*config->whitelist_proxy) &&
            bootstrap_via_section_configured(config.get()) == 0;
  config->auto_fallback_source = "section";
  config->auto_fallback_section = "section-a";
  ok = ok && !bootstrap_whitelist_source(config.get()) && bootstrap_via_section_configured(config.get()) == 1 &&
       bootstrap_via_section_target(config.get()) == std::optional<std::string>("section-a");
  config->auto_fallback_section = "section-b";
  config->download_lists_via_proxy = true;
  config->download_lists_via_proxy_section = "section-a";
  ok = ok && bootstrap_via_section_configured(config.get()) == 1 &&
       bootstrap_via_section_target(config.get()) == std::optional<std::string>("section-a");
  cases.check(ok, "Bootstrap source follows the whitelist and via-section settings");
}

// The runtime the case installs; the slot is left empty again, and what it
// persists goes to a scratch runtime state document.
class active_runtime_scope {
 public:
  active_runtime_scope() = default;
  ~active_runtime_scope() { bootstrap_runtime_set_active(bootstrap_runtime{}); }
  active_runtime_scope(const active_runtime_scope &) = delete;
  active_runtime_scope &operator=(const active_runtime_scope &) = delete;
  // The installed record as the HTTP client's readers see it.
  std::optional<bootstrap_runtime> install(const bootstrap_runtime &record) {
    bootstrap_runtime_set_active(record);
    return bootstrap_runtime_current();
  }
};

bool retained_whitelist_refresh_holds(std::string &step) {
  config_record_ptr config(new config_record());
  config->auto_fallback_source = "url";
  config->auto_fallback_two_stage = true;
  const std::string subscription = "https://whitelist.example.com/subscription";
  config->whitelist_proxy = subscription;
  active_runtime_scope scope;
  bootstrap_runtime whitelist;
  whitelist.active = true;
  whitelist.mode = BOOTSTRAP_MODE_WHITELIST;
  whitelist.source = subscription;
  whitelist.carrier.attached = true;
  std::optional<bootstrap_runtime> r = scope.install(whitelist);
  if (!r || !bootstrap_whitelist_confirm_pending(config.get()) ||
      !bootstrap_runtime_usable_for_transport(config.get(), *r, HTTP_TRANSPORT_BOOTSTRAP_FALLBACK))
    return step = "subscription source in bootstrap_fallback", false;
  config->whitelist_proxy = "vless://11111111-2222-4333-8444-555555555555@whitelist.example.com:443#link";
  if (bootstrap_runtime_usable_for_transport(config.get(), *r, HTTP_TRANSPORT_BOOTSTRAP_PRIMARY))
    return step = "link source", false;
  config->whitelist_proxy = subscription;
  config->whitelist_proxy_is_opera = true;
  if (bootstrap_runtime_usable_for_transport(config.get(), *r, HTTP_TRANSPORT_BOOTSTRAP_PRIMARY))
    return step = "source resolved to the Opera proxy", false;
  config->whitelist_proxy_is_opera = false;
  whitelist.mode = BOOTSTRAP_MODE_VIA_SECTION;
  r = scope.install(whitelist);
  if (!r || !bootstrap_whitelist_source(config.get()) || bootstrap_via_section_configured(config.get()) != 0 ||
      bootstrap_runtime_usable_for_transport(config.get(), *r, HTTP_TRANSPORT_BOOTSTRAP_PRIMARY))
    return step = "via-section runtime under a whitelist configuration", false;

  config_record_ptr sections(new config_record());
  section_record_ptr section_a(new section_record());
  section_a->uci_name = "section-a";
  section_a->enabled = true;
  section_a->connection_type = SECTION_TYPE_PROXY;
  sections->sections.push_back(std::move(section_a));
  sections->auto_fallback_source = "section";
  sections->auto_fallback_section = "section-a";
  bootstrap_runtime via;
  via.active = true;
  via.mode = BOOTSTRAP_MODE_VIA_SECTION;
  via.source = via.section = "section-a";
  via.section_fingerprint = kx_uci_settings_crc("section-a");
  r = scope.install(via);
  if (!r || bootstrap_whitelist_source(sections.get()) || bootstrap_via_section_configured(sections.get()) != 1 ||
      !bootstrap_runtime_matches_config(sections.get(), *r))
    return step = "via-section runtime of section-a", false;
  sections->auto_fallback_section = "section-b";
  if (bootstrap_runtime_matches_config(sections.get(), *r)) return step = "another target section", false;
  sections->download_lists_via_proxy = true;
  sections->download_lists_via_proxy_section = "section-a";
  if (bootstrap_via_section_configured(sections.get()) != 1 ||
      bootstrap_via_section_target(sections.get()) != std::optional<std::string>("section-a"))
    return step = "list downloads through section-a", false;
  return true;
}

void case_retained_whitelist_refresh(selftest_cases &cases) {
  const char *label = "Retained whitelist bootstrap refresh follows the lifecycle transport";
  if (bootstrap_runtime_current()) {
    // A runtime of this process is not the case's to replace.
    cases.fail("%s", label);
    cases.detail("a bootstrap runtime is already active in this process");
    return;
  }
  const selftests_scratch_runtime_state state;
  std::string step;
  if (!cases.check(state.ok() && retained_whitelist_refresh_holds(step), "%s", label))
    cases.detail("step: %s", state.ok() ? step.c_str() : "scratch runtime state");
}

// ---- 7. the fallback fetch ----

struct fetch_row {
  const char *label;
  int state;
  const char *detail;
  int failures;
  bool network;
  bool external;
  bool expect_ok;
  int expect_calls;
  int kinds[kMockSlots];
  bool flags[kMockSlots];
  const char *proxies[kMockSlots];
  // The transport state and detail the fetch leaves behind; -1 when the row
  // does not look.
  int state_after = -1;
  const char *detail_after = "";
};

const fetch_row kFetchRows[] = {
    {"Selected direct/primary transport performs one primary API attempt", HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr, 0,
     false, false, true, 1, {0, 0}, {false, false}, {"", ""}},
    {"Selected direct/fallback transport keeps direct stage and selects fallback API explicitly",
     HTTP_TRANSPORT_DIRECT_FALLBACK, nullptr, 0, false, false, true, 1, {0, 0}, {true, false}, {"", ""}},
    {"Imported daemon snapshot preserves bootstrap proxy and fallback API", HTTP_TRANSPORT_BOOTSTRAP_FALLBACK,
     kBootstrapProxy, 0, false, false, true, 1, {HTTP_FETCH_ROUTE_FALLBACK_API_BOOTSTRAP, 0}, {true, false},
     {kBootstrapProxy, ""}, HTTP_TRANSPORT_BOOTSTRAP_FALLBACK, kBootstrapProxy},
    {"Fallback API selection does not rewrite external URLs", HTTP_TRANSPORT_DIRECT_FALLBACK, nullptr, 0, false, true,
     true, 1, {0, 0}, {false, false}, {"", ""}},
    {"External URL network failure retries once via bootstrap", HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr, 1, true, true,
     true, 2, {HTTP_FETCH_ROUTE_DIRECT, HTTP_FETCH_ROUTE_BOOTSTRAP}, {false, false}, {"", kBootstrapProxy}},
    {"External URL response failure is not retried via bootstrap", HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr, 1, false,
     true, false, 1, {0, 0}, {false, false}, {"", ""}},
    {"External URLs remain independent of Corvantis API availability", HTTP_TRANSPORT_UNAVAILABLE, nullptr, 0, false,
     true, true, 1, {0, 0}, {false, false}, {"", ""}},
    {"Unavailable selected transport performs no network attempts", HTTP_TRANSPORT_UNAVAILABLE, nullptr, 0, false,
     false, false, 0, {0, 0}, {false, false}, {"", ""}},
};

bool calls_match(const selftests_http_fetch_mock_state &mock, const fetch_row &row) {
  if (mock.calls != row.expect_calls) return false;
  for (int i = 0; i < row.expect_calls; ++i)
    if (mock.kind[i] != row.kinds[i] || mock.fallback_api[i] != row.flags[i] || mock.proxy[i] != row.proxies[i])
      return false;
  return true;
}

void case_fetch_rows(selftest_cases &cases) {
  daemon_mode.store(0);
  for (const fetch_row &row : kFetchRows) {
    selftests_http_fetch_mock_state mock;
    mock.failures_left = row.failures;
    mock.network_failures = row.network;
    http_transport_set_state_detail(row.state, row.detail);
    const bool abort_flag = false;
    const int rc = http_fallback_fetch(row.label, row.external, &abort_flag, fetch_into(mock), nullptr);
    const int state_after = http_transport_get_state();
    const std::string detail_after = http_transport_get_detail();
    const bool state_ok = row.state_after < 0 || (state_after == row.state_after && detail_after == row.detail_after);
    const bool ok = (rc == 0) == row.expect_ok && calls_match(mock, row) && state_ok;
    if (!cases.check(ok, "%s", row.label))
      cases.detail("result=%d calls=%d first kind=%d flag=%d proxy=%s state after=%d detail=%s", rc, mock.calls,
                   mock.kind[0], mock.fallback_api[0], mock.proxy[0].c_str(), state_after, detail_after.c_str());
  }
}

void case_api_urls(selftest_cases &cases) {
  std::string primary, fallback;
  const bool built = api_url_build("sections", false, primary) == 0 && api_url_build("sections", true, fallback) == 0;
  const std::string primary_base = api_primary_base(), fallback_base = api_fallback_base();
  const bool ok = built && primary != fallback && primary.rfind(primary_base, 0) == 0 &&
                  fallback.rfind(fallback_base, 0) == 0 && primary.find("/sections") != std::string::npos &&
                  fallback.find("/sections") != std::string::npos;
  if (!cases.check(ok, "Corvantis URL selection is explicit and request-local"))
    cases.detail("primary=%s fallback=%s", primary.c_str(), fallback.c_str());
}

constexpr const char *kStateIds[] = {"unknown",           "checking",           "direct_primary", "direct_fallback",
                                     "bootstrap_primary", "bootstrap_fallback", "unavailable"};

void case_state_helpers(selftest_cases &cases) {
  // The state carries both the path (direct or bootstrap) and the API base
  // (primary or fallback); setting it with a detail gives both back.
  bool combined = true;
  for (int state : {HTTP_TRANSPORT_DIRECT_PRIMARY, HTTP_TRANSPORT_DIRECT_FALLBACK, HTTP_TRANSPORT_BOOTSTRAP_PRIMARY,
                    HTTP_TRANSPORT_BOOTSTRAP_FALLBACK}) {
    const bool bootstrap = state >= HTTP_TRANSPORT_BOOTSTRAP_PRIMARY;
    http_transport_set_state_detail(state, bootstrap ? kBootstrapProxy : nullptr);
    http_transport_info_t info;
    http_transport_get_info(&info);
    combined = combined && info.state == state && info.usable && info.detail == (bootstrap ? kBootstrapProxy : "");
  }
  cases.check(combined, "Combined HTTP transport state helpers preserve path and API");
  bool round_trip = true;
  int state = 0;
  for (const char *id : kStateIds) {
    int parsed = -1;
    round_trip = round_trip && http_transport_state_from_id(id, &parsed) && parsed == state &&
                 std::strcmp(http_transport_state_id(state), id) == 0;
    ++state;
  }
  cases.check(round_trip, "HTTP transport state names round-trip through the public API");
}

void case_run_wrapper(selftest_cases &cases) {
  daemon_mode.store(1);
  http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_FALLBACK, nullptr);
  selftests_http_fetch_mock_state daemon_mock;
  const bool abort_flag = false;
  int rc = http_fallback_run("daemon wrapper transport selftest", false, &abort_flag, nullptr, fetch_into(daemon_mock),
                             nullptr);
  cases.check(rc == 0 && daemon_mock.calls == 1 && daemon_mock.kind[0] == HTTP_FETCH_ROUTE_DIRECT &&
                  daemon_mock.fallback_api[0],
              "Daemon HTTP wrapper uses the lifecycle-selected transport");
  daemon_mode.store(0);
  http_transport_set_state_detail(HTTP_TRANSPORT_UNAVAILABLE, nullptr);
  http_fetch_ctx_t inherited;
  selftests_http_fetch_mock_state nested;
  rc = http_fallback_run("inherited transport selftest", false, &abort_flag, &inherited, fetch_into(nested), nullptr);
  cases.check(rc == 0 && nested.calls == 1 && nested.kind[0] == HTTP_FETCH_ROUTE_DIRECT && !nested.fallback_api[0],
              "Nested HTTP requests preserve their inherited transport");
}

void case_direct_internet(selftest_cases &cases) {
  direct_internet_set_state(DIRECT_INTERNET_UNREACHABLE);
  cases.check(direct_internet_get_state() == DIRECT_INTERNET_UNREACHABLE,
              "Direct connectivity state preserves a confirmed failure");
  direct_internet_set_state(DIRECT_INTERNET_UNKNOWN);
  cases.check(direct_internet_get_state() == DIRECT_INTERNET_UNKNOWN, "Skipped direct probe remains unknown");
}

}  // namespace

const std::vector<startup_verdict_row> &selftest_startup_verdict_rows() {
  static const std::vector<startup_verdict_row> rows = {
      {{.dns_effective = true}, startup_verdict::ready_without_transport},
      {{.dns_effective = true, .direct = true}, startup_verdict::ready},
      {{.dns_effective = true, .bootstrap_verified = true}, startup_verdict::ready},
      {{.dns_effective = true, .dns_chain_failed = true}, startup_verdict::defer_dns_chain},
      {{.dns_chain_failed = true, .direct = true}, startup_verdict::defer_bootstrap_dns},
  };
  return rows;
}

bool selftest_startup_verdict_case(selftest_cases &cases, const std::vector<startup_verdict_row> &rows) {
  static const char *const kNames[] = {"ready", "ready_without_transport", "defer_bootstrap_dns", "defer_dns_chain"};
  const char *label = "Startup readiness keeps unavailable HTTP transport non-fatal while preserving DNS gates";
  for (size_t i = 0; i < rows.size(); ++i) {
    const startup_verdict got = config_startup_readiness_verdict(rows[i].seen);
    if (got != rows[i].verdict) {
      cases.fail("%s", label);
      cases.detail("row %zu: verdict %s, expected %s", i, kNames[static_cast<int>(got)],
                   kNames[static_cast<int>(rows[i].verdict)]);
      return false;
    }
  }
  return cases.check(true, "%s", label);
}

int selftests_http_transport_plan() {
  selftest_cases cases;
  {
    process_state_guard saved;
    bootstrap_runtime_scope no_runtime(nullptr);
    case_transport_selection(cases);
    case_retry_via_bootstrap(cases);
    case_fptn_release(cases);
    case_list_fallback(cases);
    case_subscription_fallback(cases);
    case_bootstrap_sources(cases);
    case_retained_whitelist_refresh(cases);
    case_fetch_rows(cases);
    case_api_urls(cases);
    case_state_helpers(cases);
    selftest_startup_verdict_case(cases, selftest_startup_verdict_rows());
    case_run_wrapper(cases);
    case_direct_internet(cases);
  }
  return cases.failures() == 0 ? 0 : 1;
}
