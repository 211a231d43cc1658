// Fetching subscriptions from a local provider: headers both ways, status
// codes and their results, provider refusals that never use the cache, raw
// gzip and NUL bytes, and the stale cache when the provider fails or stops.
#include "proxy/subscription_fetch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/env_canned_transfer.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "http_test_env.h"
#include "proxy/subscription_cache.h"
#include "proxy/subscription_fetch_and_parse.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"
#include "proxy_test_util.h"

namespace {

using http_test::fixture_answer;

const std::string kLinks =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443?security=tls&type=tcp#one\n"
    "trojan://secret-pass@b.example:443?security=tls#two\n";

std::string gzip_of(const std::string &text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, uLong(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

fixture_answer with_status(int status) {
  fixture_answer a;
  a.status = status;
  return a;
}
fixture_answer dropped() {
  fixture_answer a;
  a.drop = true;
  return a;
}
fixture_answer with_headers(std::map<std::string, std::string> headers) {
  fixture_answer a;
  a.headers = std::move(headers);
  return a;
}

class SubscriptionFetchTest : public proxy_test::LogCapture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    proxy_test::LogCapture::SetUp();
    http_global_init();
    fixtures = http_test::temp_dir();
    cache_dir = http_test::temp_dir() + "/subscriptions";
    ASSERT_EQ(subscription_cache_set_dir(cache_dir.c_str()), 0);
    server = http_test::start_fixture_server(fixtures);
    ASSERT_TRUE(server.ok());
    options.timeout_ms = 5000;
    options.hwid = "0123456789abcdef0123456789abcdef";
    options.log_label = "Work";
  }
  void TearDown() override {
    subscription_cache_set_dir(nullptr);
    proxy_test::LogCapture::TearDown();
  }
  std::string url(const std::string &name) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/fixture/" + name;
  }
  void serve(const std::string &name, const std::string &body, const fixture_answer &answer = {}) {
    ASSERT_TRUE(http_test::write_fixture(fixtures, name, body, answer));
  }

  std::string fixtures, cache_dir;
  http_test::peer server;
  SubscriptionOptions options;
};

TEST_F(SubscriptionFetchTest, FreshFetchSendsHeadersReadsMetadataAndFillsTheCache) {
  serve("sub", "#profile-title: base64:TXkgVlBO\n\n" + kLinks,
        with_headers({{"subscription-userinfo", "upload=10; download=20; total=100"}}));
  SubscriptionResult result;
  ASSERT_EQ(subscription_fetch_and_parse(url("sub").c_str(), &result, &options), 0) << result.error;
  EXPECT_EQ(result.count(), 2u);
  EXPECT_EQ(result.profile_title, "My VPN");
  EXPECT_EQ(result.userinfo.total_bytes, 100u);
  EXPECT_FALSE(result.from_cache);
  EXPECT_EQ(result.entries, 2u);  // the metadata block is not handed to the parser

  auto records = server.records();
  ASSERT_EQ(records.size(), 1u);
  json_object *headers = json_object_object_get(records[0].get(), "headers");
  EXPECT_STREQ(json_object_get_string(json_object_object_get(headers, "x-hwid")), options.hwid);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(headers, "x-device-os")), "OpenWrt");
  EXPECT_STREQ(json_object_get_string(json_object_object_get(headers, "User-Agent")), "Happ");

  std::string key = subscription_cache_key_text(url("sub").c_str(), &options, nullptr);
  EXPECT_EQ(subscription_cache_read(subscription_cache_file_path(key.c_str()).c_str()).value_or(""),
            "#profile-title: base64:TXkgVlBO\n\n" + kLinks);
  EXPECT_FALSE(logged("/fixture/sub"));  // paths never reach a log line
}

TEST_F(SubscriptionFetchTest, StatusCodesAndTheStaleCache) {
  serve("sub", kLinks);
  SubscriptionResult fresh;
  ASSERT_EQ(subscription_fetch_and_parse(url("sub").c_str(), &fresh, &options), 0);

  struct {
    fixture_answer answer;
    int code;
  } failures[] = {{with_status(404), 713}, {with_status(500), 610}, {dropped(), 610}};
  for (const auto &f : failures) {
    serve("sub", "gone", f.answer);
    log_capture_clear();
    SubscriptionResult cached;
    ASSERT_EQ(subscription_fetch_and_parse(url("sub").c_str(), &cached, &options), 0) << f.code;
    EXPECT_TRUE(cached.from_cache);
    EXPECT_EQ(cached.count(), 2u);
    EXPECT_EQ(cached.notice.rfind("Using stale cache after fetch error: ", 0), 0u) << cached.notice;
    EXPECT_TRUE(logged("Work: using cached subscription for http://127.0.0.1:" + std::to_string(server.port()) +
                       "/<masked> after fetch error"));

    SubscriptionOptions no_cache = options;
    no_cache.cache_fallback = false;
    SubscriptionResult failed;
    EXPECT_EQ(subscription_fetch_and_parse(url("sub").c_str(), &failed, &no_cache), f.code);
  }

  // A stopped provider: the cached body still serves.
  std::string stopped = url("sub");
  server.stop();
  log_capture_clear();
  SubscriptionResult cached;
  ASSERT_EQ(subscription_fetch_and_parse(stopped.c_str(), &cached, &options), 0);
  EXPECT_TRUE(cached.network_failure);
  EXPECT_TRUE(logged("after fetch error"));
}

TEST_F(SubscriptionFetchTest, ProviderRefusalNeverUsesTheCache) {
  serve("sub", kLinks);
  SubscriptionResult fresh;
  ASSERT_EQ(subscription_fetch_and_parse(url("sub").c_str(), &fresh, &options), 0);
  struct {
    std::map<std::string, std::string> headers;
    const char *error;
  } cases[] = {
      {{{"x-hwid-max-devices-reached", "true"}}, "Subscription access denied by provider: HWID device limit reached"},
      {{{"x-hwid-not-supported", "YES"}, {"x-hwid-limit", "1"}},
       "Subscription access denied by provider: HWID limit active"},
      {{{"x-hwid-not-supported", "on"}}, "Subscription access denied by provider: x-hwid is not supported"},
  };
  for (const auto &c : cases) {
    serve("sub", kLinks, with_headers(c.headers));
    SubscriptionResult result;
    EXPECT_EQ(subscription_fetch_and_parse(url("sub").c_str(), &result, &options), 711);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(result.from_cache);
  }
}

TEST_F(SubscriptionFetchTest, RawGzipAndNulBytes) {
  serve("gz", gzip_of(kLinks));
  SubscriptionFetchOutput out;
  ASSERT_EQ(subscription_fetch(url("gz").c_str(), nullptr, &options, &out), 0);
  EXPECT_EQ(out.body, kLinks);
  EXPECT_TRUE(logged("detected gzip content"));

  std::string fake = std::string("\x1f\x8bnot gzip at all, just text that starts like it", 48);
  serve("fake", fake);
  ASSERT_EQ(subscription_fetch(url("fake").c_str(), nullptr, &options, &out), 0);
  EXPECT_EQ(out.body, fake);

  serve("nul", std::string("line1\0line2", 11));
  ASSERT_EQ(subscription_fetch(url("nul").c_str(), nullptr, &options, &out), 0);
  EXPECT_EQ(out.body, "line1\nline2");

  // A large gzip body grows the output beyond its first guess.
  std::string big;
  while (big.size() < 3000000) big += kLinks;
  serve("big", gzip_of(big));
  ASSERT_EQ(subscription_fetch(url("big").c_str(), nullptr, &options, &out), 0);
  EXPECT_EQ(out.body.size(), big.size());
}

// The cap holds for what a gzip body inflates to: one byte more is a body
// too large, not the compressed bytes handed on as a subscription.
TEST_F(SubscriptionFetchTest, GzipBodyInflatingPastTheCapIsTooLarge) {
  options.cache_fallback = false;
  const struct {
    const char *name;
    size_t size;
    int code;
    const char *error;
  } rows[] = {
      {"largest", SUBSCRIPTION_BODY_MAX - 1, 0, ""},
      {"one-more", SUBSCRIPTION_BODY_MAX, 610, "Subscription content exceeds max size"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::string text;
    while (text.size() < row.size) text += kLinks;
    text.resize(row.size);
    serve(row.name, gzip_of(text));
    SubscriptionFetchOutput out;
    EXPECT_EQ(subscription_fetch(url(row.name).c_str(), nullptr, &options, &out), row.code);
    EXPECT_EQ(out.error, row.error);
    EXPECT_EQ(out.body.size(), row.code == 0 ? row.size : 0u);
  }
  EXPECT_TRUE(logged("decompressed subscription body for"));
  EXPECT_TRUE(logged("exceeds max size"));
}

TEST_F(SubscriptionFetchTest, CacheOnlyRequests) {
  options.allow_network = false;
  SubscriptionFetchOutput out;
  EXPECT_EQ(subscription_fetch("happ://crypt/abcdef", nullptr, &options, &out), 7);
  EXPECT_EQ(out.error, "Cached subscription not available");
  EXPECT_EQ(server.records().size(), 0u);

  std::string key = subscription_cache_key_text("https://p.example/s", &options, nullptr);
  ASSERT_EQ(subscription_cache_write(key.c_str(), kLinks, nullptr), 0);
  ASSERT_EQ(subscription_fetch("https://p.example/s", nullptr, &options, &out), 0);
  EXPECT_TRUE(out.from_cache);
  EXPECT_TRUE(out.notice.empty());

  // The external cache must lie in the cache directory under a cache name.
  options.skip_cache = true;
  options.external_cache_path = "/etc/passwd";
  EXPECT_EQ(subscription_fetch("https://p.example/s", nullptr, &options, &out), 7);
  EXPECT_TRUE(logged("Rejected invalid external subscription cache path"));
  std::string external = subscription_cache_file_path(key.c_str());
  options.external_cache_path = external.c_str();
  ASSERT_EQ(subscription_fetch("https://other.example/s", nullptr, &options, &out), 0);
  EXPECT_TRUE(out.from_external_cache);
}

}  // namespace

namespace {

// The environment seam's canned answer serves only its own URL, never
// reaches the peer for it and records the hit; every other URL, cache-only
// fetches, and its URL once the scope has ended are left to the fetch.
TEST_F(SubscriptionFetchTest, CannedTransferAnswersOnlyItsUrl) {
  serve("real", kLinks);
  const std::string canned_url = url("canned");
  const std::string canned_body = "trojan://secret-pass@c.example:443?security=tls#hooked\n";
  {
    env_canned_transfer_scope canned(canned_url, canned_body);
    SubscriptionResult other;
    ASSERT_EQ(subscription_fetch_and_parse(url("real").c_str(), &other, &options), 0) << other.error;
    EXPECT_EQ(other.count(), 2u);
    EXPECT_FALSE(canned.hit());

    SubscriptionResult hooked;
    ASSERT_EQ(subscription_fetch_and_parse(canned_url.c_str(), &hooked, &options), 0) << hooked.error;
    ASSERT_EQ(hooked.count(), 1u);
    EXPECT_EQ(hooked.proxies[0]->server, "c.example");
    EXPECT_TRUE(canned.hit());
    EXPECT_EQ(server.records().size(), 1u);  // only the real URL reached the peer
  }

  // Cache-only fetches never consult the seam.
  options.allow_network = false;
  {
    env_canned_transfer_scope canned(canned_url, canned_body);
    SubscriptionResult cached;
    ASSERT_EQ(subscription_fetch_and_parse(canned_url.c_str(), &cached, &options), 0) << cached.error;
    EXPECT_TRUE(cached.from_cache);
    EXPECT_FALSE(canned.hit());
  }

  // An ended scope answers nothing: the fetch goes to the peer.
  options.allow_network = true;
  SubscriptionFetchOutput out;
  subscription_fetch(canned_url.c_str(), nullptr, &options, &out);
  EXPECT_EQ(server.records().size(), 2u);
}

}  // namespace
