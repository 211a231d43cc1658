// Parallel downloads against local servers: mixed batches with failing and
// flaky items, retries (and that their pauses leave the other transfers
// running), the single bootstrap retry, cache answers and stale-only runs.
#include "core/http_parallel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "core/bootstrap_route.h"
#include "core/http_cache.h"
#include "core/http_transport.h"
#include "core/logger.h"
#include "core/daemon_state.h"
#include "http_test_env.h"
#include "log_capture.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Log lines with the moment they were written.
struct timed_log {
  static int count(const std::string &needle) { return logged_count(needle); }
  // When the first line holding needle was written.
  static clock_type::time_point first(const std::string &needle) {
    for (const auto &l : logged_entries())
      if (l.text.find(needle) != std::string::npos) return l.at;
    return clock_type::time_point::max();
  }
};

class HttpParallelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    http_global_init();
    server = http_test::start_http();
    ASSERT_TRUE(server.ok());
    base = "http://127.0.0.1:" + std::to_string(server.port());
  }
  void TearDown() override {
    log_capture_stop();
    daemon_mode = 0;
    http_bootstrap_set_dns_query(nullptr);
  }

  http_test::peer server;
  std::string base;
};

TEST_F(HttpParallelTest, MixedBatchWithRetriesAndFailures) {
  http_multi_ptr multi = http_multi_create();
  ASSERT_TRUE(multi);
  multi->retry_base_delay_ms = 50;
  std::vector<int> ok, failed;
  for (int i = 0; i < 20; ++i) ok.push_back(http_multi_add(multi.get(), (base + "/file/" + std::to_string(1000 + i)).c_str(), nullptr, nullptr));
  // Recovers on a plain retry: a 503 first, then an unanswered connection.
  int flaky_503 = http_multi_add(multi.get(), (base + "/flaky/a/1/503").c_str(), nullptr, nullptr);
  int flaky_drop = http_multi_add(multi.get(), (base + "/flaky/b/2/0").c_str(), nullptr, nullptr);
  failed.push_back(http_multi_add(multi.get(), (base + "/status/404").c_str(), nullptr, nullptr));
  int optional = http_multi_add(multi.get(), (base + "/status/410").c_str(), nullptr, nullptr);
  http_multi_set_optional(multi.get(), optional);
  failed.push_back(optional);
  int dead = http_multi_add(multi.get(), "http://127.0.0.3:9/none", nullptr, nullptr);

  http_multi_perform(multi.get(), 10);
  for (int i : ok) {
    EXPECT_EQ(multi->items[i].status, 0) << i;
    EXPECT_EQ(multi->items[i].source, HTTP_MULTI_SOURCE_DOWNLOADED);
    EXPECT_EQ(multi->items[i].response.body.size(), size_t(1000 + i));
  }
  EXPECT_EQ(multi->items[flaky_503].status, 0);
  EXPECT_EQ(multi->items[flaky_503].retries, 1);
  EXPECT_EQ(multi->items[flaky_503].response.body, "ok a");
  // libcurl itself repeats a request once when a reused connection closes
  // unanswered, so how many of the drops reach the retry logic varies.
  EXPECT_EQ(multi->items[flaky_drop].status, 0);
  EXPECT_EQ(multi->items[flaky_drop].response.body, "ok b");
  for (int i : failed) {
    EXPECT_EQ(multi->items[i].status, -1);
    EXPECT_EQ(multi->items[i].attempts, 1);  // an HTTP error answer is not retried
  }
  // A connect error: the first attempt and three retries.
  EXPECT_EQ(multi->items[dead].status, -1);
  EXPECT_EQ(multi->items[dead].attempts, 4);
  EXPECT_EQ(multi->items[dead].last_curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(timed_log::count("Optional download not available"), 1);
  EXPECT_EQ(timed_log::count("HTTP 404 for"), 1);
  EXPECT_EQ(timed_log::count("Failed after 3 retries: http://127.0.0.3:9 (curl=7, http=0)"), 1);
  EXPECT_EQ(timed_log::count("Multi download complete: 22/25 successful"), 1);
  EXPECT_EQ(timed_log::count("Retry 1/3 for http://127.0.0.3:9 (delay=50ms"), 1);
  EXPECT_EQ(timed_log::count("Retry 3/3 for http://127.0.0.3:9 (delay=200ms"), 1);
}

TEST_F(HttpParallelTest, RetryPausesLeaveOtherTransfersRunning) {
  http_multi_ptr multi = http_multi_create();
  multi->retry_base_delay_ms = 300;  // pauses of 0.3, 0.6 and 1.2 s
  int dead = http_multi_add(multi.get(), "http://127.0.0.3:9/none", nullptr, nullptr);
  int slow = http_multi_add(multi.get(), (base + "/slow/5").c_str(), nullptr, nullptr);  // about 0.5 s
  auto start = clock_type::now();
  http_multi_perform(multi.get(), 10);
  EXPECT_EQ(multi->items[slow].status, 0);
  EXPECT_EQ(multi->items[dead].attempts, 4);
  // The slow transfer finished during the second pause, not after it.
  auto done = timed_log::first("Downloaded: " + base);
  auto third_retry = timed_log::first("Retry 3/3");
  EXPECT_LT(done, third_retry - std::chrono::milliseconds(200))
      << std::chrono::duration_cast<std::chrono::milliseconds>(done - start).count() << " ms vs "
      << std::chrono::duration_cast<std::chrono::milliseconds>(third_retry - start).count() << " ms";
  // The pauses themselves took their time.
  EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(2000));
}

TEST_F(HttpParallelTest, CacheAnswersAndRevalidation) {
  std::string url = base + "/file/300";
  {
    http_multi_ptr multi = http_multi_create();
    http_multi_add(multi.get(), url.c_str(), "multi/a", nullptr);
    http_multi_perform(multi.get(), 10);
    EXPECT_EQ(multi->items[0].source, HTTP_MULTI_SOURCE_DOWNLOADED);
  }
  {
    // Fresh: no transfer.
    http_multi_ptr multi = http_multi_create();
    http_multi_add(multi.get(), url.c_str(), "multi/a", nullptr);
    http_multi_perform(multi.get(), 10);
    EXPECT_EQ(multi->items[0].source, HTTP_MULTI_SOURCE_FRESH_CACHE);
    EXPECT_EQ(multi->items[0].response.body.size(), 300u);
    EXPECT_EQ(server.count("path", "/file/300"), 1);
  }
  {
    // Too old for the batch: revalidated by 304.
    http_multi_ptr multi = http_multi_create();
    multi->cache_max_age_s = 0;
    http_multi_add(multi.get(), url.c_str(), "multi/a", nullptr);
    http_multi_perform(multi.get(), 10);
    EXPECT_EQ(multi->items[0].source, HTTP_MULTI_SOURCE_REVALIDATED);
    EXPECT_EQ(multi->items[0].response.body.size(), 300u);
    EXPECT_EQ(server.count("path", "/file/300"), 2);
  }
  {
    // A copy whose size disagrees with its record never answers.
    http_cache_meta_t meta;
    ASSERT_EQ(http_cache_meta_read("multi/a", &meta), 0);
    meta.size = 299;
    ASSERT_EQ(http_cache_meta_write("multi/a", meta), 0);
    http_multi_ptr multi = http_multi_create();
    multi->stale_only = true;
    http_multi_add(multi.get(), url.c_str(), "multi/a", nullptr);
    http_multi_perform(multi.get(), 10);
    EXPECT_EQ(multi->items[0].status, -1);
  }
  {
    // Stale-only: no transfer; items without a copy fail.
    ASSERT_EQ(http_cache_store("multi/b", "cached", 0, ""), 0);
    http_cache_meta_t old;
    ASSERT_EQ(http_cache_meta_read("multi/b", &old), 0);
    old.timestamp = 0;
    ASSERT_EQ(http_cache_meta_write("multi/b", old), 0);
    http_multi_ptr multi = http_multi_create();
    multi->stale_only = true;
    multi->label = "lists";
    http_multi_add(multi.get(), (base + "/file/1").c_str(), "multi/b", nullptr);
    http_multi_add(multi.get(), (base + "/file/2").c_str(), "multi/none", nullptr);
    http_multi_perform(multi.get(), 10);
    EXPECT_EQ(multi->items[0].status, 0);
    EXPECT_EQ(multi->items[0].source, HTTP_MULTI_SOURCE_STALE_CACHE);
    EXPECT_EQ(multi->items[0].response.body, "cached");
    EXPECT_EQ(multi->items[1].status, -1);
    EXPECT_EQ(multi->items[1].source, HTTP_MULTI_SOURCE_NONE);
    EXPECT_EQ(server.count("path", "/file/1"), 0);
  }
}

TEST_F(HttpParallelTest, BootstrapRetryAndStaleAnswers) {
  http_test::peer proxy = http_test::start_socks5();
  ASSERT_TRUE(proxy.ok());
  ASSERT_EQ(http_cache_store("multi/404", "old copy", 0, ""), 0);
  ASSERT_EQ(http_cache_store("multi/dns", "dns copy", 0, ""), 0);
  http_cache_meta_t meta;
  for (const char *key : {"multi/404", "multi/dns"}) {
    ASSERT_EQ(http_cache_meta_read(key, &meta), 0);
    meta.timestamp = 0;  // not fresh
    ASSERT_EQ(http_cache_meta_write(key, meta), 0);
  }
  http_multi_ptr multi = http_multi_create();
  multi->retry_base_delay_ms = 20;
  multi->retry_proxy = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  // A 404 goes once more through the retry proxy, then fails without a stale answer.
  int not_found = http_multi_add(multi.get(), (base + "/status/404").c_str(), "multi/404", nullptr);
  // A connect error: through the retry proxy, which reaches the server.
  int rescued = http_multi_add(multi.get(), (base + "/file/12").c_str(), nullptr, nullptr);
  multi->transport_proxy = "socks5://127.0.0.3:9";
  http_multi_perform(multi.get(), 10);
  EXPECT_EQ(multi->items[not_found].status, -1);
  EXPECT_TRUE(multi->items[not_found].bootstrap_retried);
  EXPECT_FALSE(multi->items[not_found].stale_used);
  EXPECT_EQ(multi->items[rescued].status, 0);
  EXPECT_TRUE(multi->items[rescued].bootstrap_retried);
  EXPECT_EQ(multi->items[rescued].response.body.size(), 12u);
  EXPECT_EQ(proxy.count("kind", "socks5"), 2);

  // A preparation that fails for want of DNS answers from the cache.
  http_multi_ptr dns = http_multi_create();
  dns->transport_proxy = BOOTSTRAP_PROXY_URL;  // outside daemon mode: no bootstrap DNS
  http_multi_add(dns.get(), "http://needs-dns.test/x", "multi/dns", nullptr);
  http_multi_perform(dns.get(), 10);
  EXPECT_EQ(dns->items[0].status, 0);
  EXPECT_EQ(dns->items[0].source, HTTP_MULTI_SOURCE_STALE_CACHE);
  EXPECT_EQ(dns->items[0].response.body, "dns copy");
  EXPECT_EQ(timed_log::count("stale cache (DNS broken): multi/dns"), 1);
}

TEST_F(HttpParallelTest, PinnedBootstrapRedirects) {
  daemon_mode = 1;
  http_bootstrap_set_dns_query(http_test::udp_dns_query);
  http_test::peer dns = http_test::start_dns("127.0.0.45", 53, {{"a.test", "127.0.0.1"}, {"b.test", "127.0.0.1"}});
  http_test::peer socks = http_test::start_socks5("127.0.0.2", 19999);
  ASSERT_TRUE(dns.ok() && socks.ok());
  std::string port = std::to_string(server.port());
  http_multi_ptr multi = http_multi_create();
  multi->transport_proxy = BOOTSTRAP_PROXY_URL;
  int hop = http_multi_add(multi.get(), ("http://a.test:" + port + "/redirect/2?to=http://b.test:" + port + "/file/9").c_str(), nullptr, nullptr);
  int too_many = http_multi_add(multi.get(), ("http://a.test:" + port + "/redirect/6").c_str(), nullptr, nullptr);
  http_multi_perform(multi.get(), 10);
  EXPECT_EQ(multi->items[hop].status, 0);
  EXPECT_EQ(multi->items[hop].response.body.size(), 9u);
  EXPECT_EQ(multi->items[too_many].status, -1);
  EXPECT_EQ(multi->items[too_many].last_curl_code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(socks.count("atyp", "domain"), 0);
  EXPECT_GE(dns.count("name", "b.test"), 1);
}

TEST_F(HttpParallelTest, ContextLimits) {
  http_multi_ptr multi = http_multi_create();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(http_multi_add(multi.get(), (base + "/file/1").c_str(), nullptr, nullptr), i);
  EXPECT_EQ(http_multi_add(multi.get(), (base + "/file/1").c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(timed_log::count("Multi context full (256 items)"), 1);
  EXPECT_EQ(http_multi_add(nullptr, "http://x/", nullptr, nullptr), -1);
  EXPECT_EQ(http_multi_add(multi.get(), nullptr, nullptr, nullptr), -1);
  http_multi_set_optional(multi.get(), 999);  // ignored
  http_multi_perform(multi.get(), 10);
  int ok = 0;
  for (const auto &item : multi->items) ok += item.status == 0;
  EXPECT_EQ(ok, 256);
}

}  // namespace
