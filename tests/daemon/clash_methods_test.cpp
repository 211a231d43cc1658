// The requests the FPTN status proxy lets through, and the whole seconds a
// Clash API pass-through waits.
#include "daemon/clash_methods.h"

#include <gtest/gtest.h>

namespace {

TEST(FptnProxyRequests, OnlyStatusDelayAndTheSelectorSwitchPass) {
  const struct {
    const char *method, *path, *body;
    bool allowed;
  } cases[] = {
      {"GET", "/status", "", true},
      {"GET", "/status/", "", false},
      {"POST", "/status", "", false},
      {"GET", "/proxies/node-1/delay?timeout=250", "", true},
      {"GET", "/proxies/node-1/delay?timeout=00250", "", true},
      {"GET", "/proxies/node-1/delay?timeout=10000", "", true},
      {"GET", "/proxies/node-1/delay?timeout=0", "", false},
      {"GET", "/proxies/node-1/delay?timeout=10001", "", false},
      {"GET", "/proxies/node-1/delay?timeout=25a", "", false},
      {"GET", "/proxies/node-1/delay?timeout=", "", false},
      {"GET", "/proxies//delay?timeout=250", "", false},
      {"GET", "/proxies/a/b/delay?timeout=250", "", false},
      {"GET", "/proxies/node-1/delay?timeout=250&url=http://x", "", false},
      {"PUT", "/proxies/FPTN", R"({"name":"node-1"})", true},
      {"PUT", "/proxies/FPTN", "", false},
      {"PUT", "/proxies/Other", R"({"name":"node-1"})", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(fptn_request_allowed(c.method, c.path, c.body), c.allowed) << c.method << " " << c.path;
  EXPECT_FALSE(fptn_request_allowed("PUT", "/proxies/FPTN", std::string(1024, 'x')));
  EXPECT_TRUE(fptn_request_allowed("PUT", "/proxies/FPTN", std::string(1023, 'x')));
}

TEST(ClashProxyTimeout, RoundsUpToWholeSecondsWithTenForNone) {
  const struct {
    int ms, seconds;
  } cases[] = {{2500, 3}, {3000, 3}, {1, 1}, {0, 10}, {-5, 10}};
  for (const auto &c : cases) EXPECT_EQ(clash_proxy_timeout_s(c.ms), c.seconds) << c.ms;
}

}  // namespace
