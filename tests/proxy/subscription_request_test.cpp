// One subscription request: the composed User-Agent, header values that
// would break the request, ssconf:// resolution, the request text and the
// masked URL of log lines.
#include "proxy/subscription_request.h"

#include <gtest/gtest.h>

#include "proxy_test_util.h"

namespace {

using proxy_test::b64;

class SubscriptionRequestTest : public proxy_test::LogCapture {};

TEST_F(SubscriptionRequestTest, ComposedUserAgent) {
  struct {
    const char *app_version;
    const char *expected;
  } cases[] = {
      {"2.1.0 (build 77)", "Happ/2.1.0/OpenWrt/abcdef"},
      {"  3.0+rc_1", "Happ/3.0+rc_1/OpenWrt/abcdef"},
      {"2,1", "Happ"},
      {nullptr, "Happ"},
  };
  for (const auto &c : cases) {
    SubscriptionOptions options;
    options.hwid = "abcdef";
    options.device_os = "OpenWrt";
    options.app_version = c.app_version;
    SubscriptionDeviceHeaders headers;
    subscription_build_device_headers(&options, nullptr, &headers);
    EXPECT_STREQ(headers.user_agent, c.expected) << (c.app_version ? c.app_version : "(none)");
  }
}

TEST_F(SubscriptionRequestTest, LineBreaksNeverReachAHeader) {
  SubscriptionOptions options;
  options.user_agent = "UA\r\nX-Evil: 1";
  options.hwid = "id\n";
  options.device_os = "os\r";
  options.device_model = "m\n";
  options.os_version = "v\n";
  SubscriptionDeviceHeaders h;
  subscription_build_device_headers(&options, "Work", &h);
  EXPECT_EQ(h.user_agent, nullptr);
  EXPECT_EQ(h.hwid, nullptr);
  EXPECT_STREQ(h.device_os, "OpenWrt");
  EXPECT_STREQ(h.device_model, h.board_model);
  EXPECT_TRUE(h.os_version == nullptr || strchr(h.os_version, '\n') == nullptr);
  EXPECT_TRUE(logged("Work: User-Agent contains forbidden characters, skipping header"));
  EXPECT_TRUE(logged("Work: x-ver-os contains forbidden characters, using default if available"));
}

TEST_F(SubscriptionRequestTest, SsconfResolution) {
  char message[256];
  std::string url;
  std::string payload = b64("https://provider.example/sub?token=abc", true, false);
  ASSERT_EQ(subscription_resolve_ssconf(("ssconf://" + payload + "#name").c_str(), &url, message, sizeof message), 0);
  EXPECT_EQ(url, "https://provider.example/sub?token=abc");
  ASSERT_EQ(subscription_resolve_ssconf("ssconf://provider.example/conf", &url, message, sizeof message), 0);
  EXPECT_EQ(url, "https://provider.example/conf");
  EXPECT_EQ(subscription_resolve_ssconf("ssconf://#x", &url, message, sizeof message), 2);
  EXPECT_STREQ(message, "ssconf:// URL too long or empty");
  EXPECT_EQ(subscription_resolve_ssconf("ftp://x.example/a", &url, message, sizeof message), 2);
  EXPECT_STREQ(message, "Only http://, https://, happ://, v2raytun:// and incy:// are allowed");
  EXPECT_FALSE(logged("token=abc"));
}

TEST_F(SubscriptionRequestTest, RequestTextFollowsTheHeaders) {
  SubscriptionOptions a, b;
  a.hwid = b.hwid = "id";
  b.user_agent = "Other";
  std::string ka = subscription_cache_key_text("https://p.example/s", &a, nullptr);
  std::string kb = subscription_cache_key_text("https://p.example/s", &b, nullptr);
  EXPECT_EQ(ka.rfind("https://p.example/s\nUser-Agent: Happ\nx-hwid: id\nx-device-os: OpenWrt\n", 0), 0u) << ka;
  EXPECT_NE(ka, kb);
  EXPECT_EQ(subscription_cache_key_text("", &a, nullptr), "");
}

TEST_F(SubscriptionRequestTest, MaskedUrlShowsOnlySchemeAndHost) {
  struct {
    const char *url;
    const char *expected;
  } cases[] = {
      {"https://user:pw@p.example:8443/sub/TOKEN?x=1", "https://p.example:8443/<masked>"},
      {"https://p.example", "https://p.example"},
      {"happ://add/https://p.example/TOKEN", "https://p.example/<masked>"},
      {"happ://crypt/AAAA", "happ://crypt/<masked>"},
      {"no scheme", "<masked>"},
  };
  for (const auto &c : cases) EXPECT_STREQ(subscription_url_mask(c.url), c.expected) << c.url;
  std::string long_host = "https://" + std::string(400, 'h') + "/x";
  EXPECT_LE(strlen(subscription_url_mask(long_host.c_str())), 255u);
  // Two masked URLs in one call stay apart.
  const char *first = subscription_url_mask("https://one.example/a");
  const char *second = subscription_url_mask("https://two.example/b");
  EXPECT_STRNE(first, second);
}

}  // namespace
