// Section proxy pools against a local provider: three sections on their own
// threads (one served, one failing, one filtered to nothing), the tag cache
// in the runtime state, the empty-section check and its reports, the stale
// cache on the next apply, and the tag filters.
#include "config/apply_build.h"
#include "config/section_pools.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <mutex>

#include "config/config_record.h"
#include "config/pool_tags.h"
#include "config/section_record.h"
#include "alloc_refusal.h"
#include "core/env_canned_transfer.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "core/runtime_state.h"
#include "http_test_env.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "proxy/subscription_cache.h"
#include "proxy/subscription_relay.h"
#include "proxy/subscription_request.h"

namespace {

const std::string kLinks =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443?security=tls&type=tcp#one\n"
    "trojan://secret-pass@b.example:443?security=tls#two%20words\n"
    "trojan://secret-pass@c.example:443?security=tls#two%20more\n";

struct report {
  std::string event, subject;
  int state;
};
std::mutex g_reports_mutex;
std::vector<report> g_reports;

void record_report(const char *event, const char *subject, const char *, int, int state, const char *) {
  std::lock_guard<std::mutex> lock(g_reports_mutex);
  g_reports.push_back({event, subject, state});
}

config_list string_array(std::initializer_list<std::string> items) { return config_list(items.begin(), items.end()); }

class SectionPoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    log_capture_start();
    http_global_init();
    root = http_test::temp_dir();
    fake = std::make_unique<env_fake_scope>(root);
    fixtures = http_test::temp_dir();
    server = http_test::start_fixture_server(fixtures);
    ASSERT_TRUE(server.ok());
    g_reports.clear();
    config_proxies_set_availability_reporter(record_report);
  }
  void TearDown() override {
    config_proxies_set_availability_reporter(nullptr);
    fake.reset();
    log_capture_stop();
  }
  std::string url(const std::string &name) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/fixture/" + name;
  }
  section_record *add_section(config_record *config, const std::string &name, std::initializer_list<std::string> urls) {
    config->sections.emplace_back(new section_record());
    section_record *s = config->sections.back().get();
    s->uci_name = name;
    s->proxy_config_type = "subscription";
    s->subscription_url = string_array(urls);
    return s;
  }
  int state_of(const std::string &subject) {
    std::lock_guard<std::mutex> lock(g_reports_mutex);
    for (const report &r : g_reports)
      if (r.subject == subject && r.event == "section.availability") return r.state;
    return -1;
  }

  std::string root, fixtures;
  std::unique_ptr<env_fake_scope> fake;
  http_test::peer server;
};

TEST_F(SectionPoolsTest, ThreeSectionsOnTheirThreads) {
  http_test::fixture_answer failing;
  failing.status = 500;
  ASSERT_TRUE(http_test::write_fixture(fixtures, "good", kLinks));
  ASSERT_TRUE(http_test::write_fixture(fixtures, "bad", "nope", failing));
  config_record config;
  config.subscription_timeout = 5000;
  add_section(&config, "alpha", {url("good")});
  add_section(&config, "beta", {url("bad")});
  section_record *gamma = add_section(&config, "gamma", {url("good")});
  gamma->subscription_include_protocols = "vmess";
  section_record *delta = add_section(&config, "delta", {url("good")});
  delta->subscription_include_tags = "two";

  apply_build build(config);
  ASSERT_EQ(config_proxies_parse_all_sections(&config, build, false), 0);
  EXPECT_EQ(build.sections[0].parsed_proxy_count(), 3);
  EXPECT_TRUE(build.sections[0].enabled);
  EXPECT_EQ(state_of("alpha"), 1);

  EXPECT_FALSE(build.sections[1].enabled);
  EXPECT_TRUE(build.sections[1].subscription_had_failures);
  EXPECT_EQ(build.sections[1].runtime_disabled_reason.value_or(""), "subscription failed: no working proxies");
  EXPECT_EQ(state_of("beta"), 0);

  EXPECT_FALSE(build.sections[2].enabled);
  EXPECT_TRUE(build.sections[2].subscription_all_filtered);
  EXPECT_EQ(build.sections[2].runtime_disabled_reason.value_or(""), "all proxies were excluded by filters");
  EXPECT_TRUE(file_exists((root + "/tmp/kestrelix/subscription_filters_gamma.json").c_str()));

  ASSERT_EQ(build.sections[3].parsed_proxy_count(), 2);
  EXPECT_EQ(build.sections[3].parsed_proxies[0]->name, "two words");

  json_ptr state = parse(slurp(root + "/tmp/kestrelix/runtime_state.json").c_str());
  ASSERT_TRUE(state);
  json_object *tags = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(json_object_object_get(state.get(), "subscriptions"), "tags", &tags));
  EXPECT_EQ(compact(json_object_object_get(tags, "alpha")), R"(["one","two"])");
  // The tags are cached before the tag filter applies.
  EXPECT_EQ(compact(json_object_object_get(tags, "delta")), R"(["one","two"])");

  // The body is kept under the request text's hash in the cache directory.
  SubscriptionOptions options;
  subscription_options_init(&options);
  std::string key = subscription_cache_key_text(url("good").c_str(), &options, nullptr);
  std::string cached = root + "/etc/kestrelix/subscriptions/" +
                       subscription_cache_file_name(subscription_cache_hash(key.c_str()));
  EXPECT_EQ(slurp(cached), kLinks);

  // Next apply: the provider is gone, the stale cache serves alpha.
  server.stop();
  log_capture_clear();
  config_record next;
  add_section(&next, "alpha", {url("good")});
  next.subscription_timeout = 5000;
  apply_build next_build(next);
  ASSERT_EQ(config_proxies_parse_all_sections(&next, next_build, false), 0);
  EXPECT_EQ(next_build.sections[0].parsed_proxy_count(), 3);
  EXPECT_TRUE(next_build.sections[0].enabled);
  EXPECT_TRUE(logged("using cached subscription for: http://127.0.0.1"));
  EXPECT_TRUE(logged("Section alpha: Using stale cache after fetch error"));
}

TEST_F(SectionPoolsTest, ExtraLinksUrlTestLinksAndPorts) {
  config_record config;
  section_record *urltest = add_section(&config, "ut", {});
  urltest->subscription_url.clear();
  urltest->connection_type = SECTION_TYPE_URLTEST;
  urltest->urltest_proxy_links = string_array(
      {"trojan://p@a.example:443#a", "naive+https://u:p@n.example:443#n", "not a link", "trojan://p@b.example:443#b"});
  section_record *single = add_section(&config, "single", {});
  single->subscription_url.clear();
  single->proxy_string = "trojan://p@c.example:443#c";
  apply_build build(config);
  ASSERT_EQ(config_proxies_parse_all_sections(&config, build, false), 0);
  EXPECT_EQ(build.sections[0].parsed_proxy_count(), 2);
  EXPECT_TRUE(logged("skipping unsupported proxy type naive in urltest path"));
  EXPECT_TRUE(logged("Section ut: failed to parse urltest URL 3/4"));
  ASSERT_EQ(build.sections[1].parsed_proxy_count(), 1);
  EXPECT_EQ(build.sections[1].parsed_proxies[0]->server, "c.example");
}

// The failover subscription reports its filter under its own key, and the
// report goes away once the failover is switched off: a leftover would show
// the last apply's counters for a failover that no longer exists.
TEST_F(SectionPoolsTest, FailoverFilterReportFollowsTheFailover) {
  ASSERT_TRUE(http_test::write_fixture(fixtures, "backup", kLinks));
  config_record config;
  section_record *vpn = add_section(&config, "vpnsec", {});
  vpn->connection_type = SECTION_TYPE_VPN;
  vpn->failover_configured = true;
  vpn->failover_enabled = true;
  vpn->failover_type = "proxy";
  vpn->failover_proxy_type = "subscription";
  vpn->failover_proxy = url("backup");
  vpn->subscription_include_protocols = "trojan";
  subscription_transport online;
  online.timeout_ms = 5000;
  const std::string report = root + "/tmp/kestrelix/subscription_filters_vpnsec__failover_subscription.json";
  section_build vpn_build;
  section_build_start(vpn_build, *vpn);

  config_proxies_parse_section(vpn, vpn_build, online, &config);
  EXPECT_EQ(vpn_build.failover_proxy_count(), 2);
  json_ptr counters = parse(slurp(report).c_str());
  ASSERT_TRUE(counters);
  EXPECT_EQ(json_object_get_int(json_object_object_get(counters.get(), "allowed")), 2);
  EXPECT_EQ(json_object_get_int(json_object_object_get(counters.get(), "excluded")), 1);

  vpn->failover_enabled = false;
  vpn_build.failover_enabled = false;
  config_proxies_parse_section(vpn, vpn_build, online, &config);
  EXPECT_EQ(vpn_build.failover_proxy_count(), 0);
  EXPECT_FALSE(file_exists(report.c_str()));
}

// The whitelist bootstrap's section in cache-only mode reads only the last
// applied whitelist subscription, never the URL's regular cache.
TEST_F(SectionPoolsTest, WhitelistCacheOnlyPassesOverTheRegularCache) {
  ASSERT_TRUE(http_test::write_fixture(fixtures, "wl", kLinks));
  config_record config;
  config.whitelist_proxy = url("wl");
  subscription_transport online;
  online.timeout_ms = 5000;
  section_record *first = add_section(&config, "bootstrap-whitelist", {url("wl")});
  section_build first_build;
  config_proxies_build_section_pool(first, first_build, online, &config);
  ASSERT_EQ(first_build.parsed_proxy_count(), 3);  // the URL's regular cache now holds three
  server.stop();

  const std::string older = subscription_cache_file_name(0x1234);
  struct row {
    const char *what;
    bool cache_only, marker;
    int proxies;
    bool from_whitelist_cache;
  } rows[] = {
      {"regular cache", false, false, 3, false},
      {"cache only, no applied whitelist cache", true, false, 0, false},
      {"cache only, the applied whitelist cache", true, true, 1, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.marker) {
      ASSERT_EQ(file_write_atomic((subscription_cache_dir() + "/" + older).c_str(), "trojan://p@d.example:443#d\n",
                                  0600),
                0);
    }
    ASSERT_EQ(subscription_whitelist_marker_write(r.marker ? older : ""), 0);
    subscription_transport offline;
    offline.network_allowed = false;
    section_record *s = add_section(&config, "bootstrap-whitelist", {url("wl")});
    section_build s_build;
    s_build.whitelist_cache_only = r.cache_only;
    config_proxies_build_section_pool(s, s_build, offline, &config);
    EXPECT_EQ(s_build.parsed_proxy_count(), r.proxies);
    EXPECT_EQ(s_build.subscription_used_whitelist_cache, r.from_whitelist_cache);
  }
}

// With the relay on, a URL that failed is fetched again through it, except
// one whose body the memory could not hold: the relay's page of that body
// is larger still.
TEST_F(SectionPoolsTest, AMemoryRefusalIsNotRetriedThroughTheRelay) {
  http_test::fixture_answer failing;
  failing.status = 500;
  std::string big;
  while (big.size() < (size_t(2) << 20)) big += kLinks;
  ASSERT_TRUE(http_test::write_fixture(fixtures, "big", big));
  ASSERT_TRUE(http_test::write_fixture(fixtures, "down", "nope", failing));
  struct row {
    const char *what;
    const char *fixture;
    bool relayed;
  } rows[] = {
      {"a body the memory cannot hold", "big", false},
      {"a server error", "down", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    config_record config;
    config.subscription_via_yandex_translate = true;
    section_record *s = add_section(&config, "relayed", {url(r.fixture)});
    char *escaped = curl_easy_escape(nullptr, url(r.fixture).c_str(), 0);
    const std::string relay = std::string("https://") + SUBSCRIPTION_RELAY_HOST + "/translate?url=" + escaped + "&lang=de-de";
    curl_free(escaped);
    env_canned_transfer_scope canned(relay, "<!doctype html><html><body><pre>" + kLinks + "</pre></body></html>");
    subscription_transport online;
    online.timeout_ms = 5000;
    section_build b;
    {
      alloc_refusal_scope refused(size_t(1) << 20);
      config_proxies_build_section_pool(s, b, online, &config);
    }
    EXPECT_EQ(canned.hit(), r.relayed);
    EXPECT_EQ(b.parsed_proxy_count(), r.relayed ? 3 : 0);
    EXPECT_EQ(logged("Section relayed: subscription URL 1/1 was refused memory; not retrying via Yandex Translate"),
              !r.relayed);
    EXPECT_EQ(logged("Section relayed: subscription URL 1/1 succeeded via Yandex Translate"), r.relayed);
  }
}

TEST(PoolTagsTest, Matching) {
  struct {
    const char *list;
    const char *name;
    int match;
  } cases[] = {
      {"de", "DE Frankfurt", 1}, {"de", "[DE] 1", 1},   {"de", "node-de-2", 1}, {"de", "Germany", 0},
      {"de", "Delta", 0},        {"*us*", "Russia", 1}, {"us", "Russia", 0},    {"us", "🇺🇸 US", 1},
      {"a,b", "x b", 1},         {"", "anything", 0},
  };
  for (const auto &c : cases) {
    ProxyTagFilter filter;
    ASSERT_EQ(config_proxies_tag_filter_compile(c.list, &filter), 0);
    EXPECT_EQ(config_proxies_tag_filter_match(c.name, filter), c.match) << c.list << " / " << c.name;
  }
  // A list of commas is active with no tokens: it keeps nothing.
  section_record s;
  s.uci_name = "x";
  s.subscription_include_tags = ",,";
  std::vector<ProxyConfigPtr> pool;
  pool.push_back(proxy_config_new());
  pool.back()->name = "DE 1";
  EXPECT_EQ(config_proxies_filter_by_tags(&s, &pool, nullptr), 0);
}

}  // namespace
