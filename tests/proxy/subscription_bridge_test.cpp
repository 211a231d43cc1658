// App-link subscriptions through the bridge program (the stand-in of
// tests/doubles): bodies, refusals and retry-worthy failures, a hanging
// program killed at its deadline, and a missing program.
#include "proxy/subscription_bridge.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "http_test_env.h"
#include "core/environment.h"
#include "proxy/subscription_cache.h"
#include "proxy/subscription_fetch.h"
#include "proxy/subscription_request.h"
#include "proxy_test_util.h"

namespace {

class SubscriptionBridgeTest : public proxy_test::LogCapture {
 protected:
  void SetUp() override {
    proxy_test::LogCapture::SetUp();
    ASSERT_EQ(subscription_cache_set_dir((http_test::temp_dir() + "/cache").c_str()), 0);
    options.hwid = "0123456789abcdef0123456789abcdef";
    options.log_label = "Work";
    options.cache_fallback = false;
  }
  void TearDown() override {
    subscription_cache_set_dir(nullptr);
    proxy_test::LogCapture::TearDown();
  }
  SubscriptionOptions options;
};

TEST_F(SubscriptionBridgeTest, BodiesAndFailures) {
  SubscriptionFetchOutput out;
  ASSERT_EQ(subscription_fetch("happ://crypt/ok", nullptr, &options, &out), 0) << out.error;
  EXPECT_NE(out.body.find("trojan://secret-pass@b.example:443"), std::string::npos);
  EXPECT_TRUE(logged("(happ bridge)"));

  ASSERT_EQ(subscription_fetch("happ://crypt/nul", nullptr, &options, &out), 0);
  EXPECT_EQ(out.body.find('\0'), std::string::npos);

  struct {
    const char *url;
    int code;
    const char *error;
  } cases[] = {
      {"happ://crypt/limit", 711, "error: device limit reached"},
      {"v2raytun://import/busy", 713, "429 too many requests, try again later"},
      {"incy://x/other", 610, "error: unknown subscription incy://[redacted]"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(subscription_fetch(c.url, nullptr, &options, &out), c.code) << c.url;
    EXPECT_EQ(out.error, c.error) << c.url;
  }
}

TEST_F(SubscriptionBridgeTest, RefusalNeverFallsBackToTheCache) {
  options.cache_fallback = true;
  std::string key = subscription_cache_key_text("happ://crypt/limit", &options, nullptr);
  ASSERT_EQ(subscription_cache_write(key.c_str(), "trojan://p@c.example:443#c\n", nullptr), 0);
  SubscriptionFetchOutput out;
  EXPECT_EQ(subscription_fetch("happ://crypt/limit", nullptr, &options, &out), 711);
  EXPECT_FALSE(out.from_cache);
}

TEST_F(SubscriptionBridgeTest, HangingProgramIsKilledAtTheDeadline) {
  std::string body, error;
  bool network = false;
  int64_t start = env_monotonic_ms();
  int rc = subscription_bridge_fetch("happ://crypt/hang\n", 200, nullptr, "Work", "happ://crypt/<masked>", &body,
                                     &error, &network);
  int64_t took = env_monotonic_ms() - start;
  EXPECT_EQ(rc, 713);
  EXPECT_EQ(error, "marrowby-bridge timed out after 200 ms");
  EXPECT_TRUE(network);
  EXPECT_GE(took, 2100);  // time-out plus the two seconds of grace
  EXPECT_LT(took, 30000);
}

TEST_F(SubscriptionBridgeTest, MissingProgram) {
  std::string saved = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  std::string body, error;
  bool network = true;
  int rc = subscription_bridge_fetch("happ://crypt/ok\n", 1000, nullptr, nullptr, "", &body, &error, &network);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(rc, 610);
  EXPECT_EQ(error, "marrowby-bridge is not installed");
  EXPECT_FALSE(network);
}

TEST_F(SubscriptionBridgeTest, ErrorTextsNeverShowTheLink) {
  SubscriptionFetchOutput out;
  EXPECT_EQ(subscription_fetch("happ://crypt/SECRET-TOKEN/other", nullptr, &options, &out), 610);
  EXPECT_EQ(out.error, "error: unknown subscription happ://[redacted]");
  EXPECT_FALSE(logged("SECRET-TOKEN"));
}

// Megabytes of standard error: the caller gets the first 255 characters,
// redacted, classified as shown.
TEST_F(SubscriptionBridgeTest, LongErrorTextIsCutBeforeItIsKept) {
  SubscriptionFetchOutput out;
  EXPECT_EQ(subscription_fetch("happ://crypt/chatty", nullptr, &options, &out), 711);
  EXPECT_EQ(out.error.size(), 255u);
  EXPECT_EQ(out.error.rfind("error: https://provider.example forbidden; trace: 0123456789abcdef", 0), 0u)
      << out.error;
  EXPECT_FALSE(logged("secret"));
}

TEST(SubscriptionBridgeClassification, NetworkPhrases) {
  EXPECT_TRUE(subscription_error_is_network("dial tcp: lookup x.example: no such host"));
  EXPECT_TRUE(subscription_error_is_network("Connection Reset by peer"));
  EXPECT_FALSE(subscription_error_is_network("device limit reached"));
}

}  // namespace
