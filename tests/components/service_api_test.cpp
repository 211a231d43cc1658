// The product service API: the request URL with the router's identity and
// the caller's values, and a request through the fallback chain to a local
// stand-in of the service that refuses requests without an identity. The
// signature travels in the query and never in a log line.
#include "components/service_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/http_fallback.h"
#include "core/http_transport_state.h"
#include "core/interface_control.h"
#include "core/uci_access.h"
#include "http_test_env.h"
#include "log_capture.h"

namespace {

constexpr const char *kMac = "02:4b:58:00:00:01";

class ServiceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    http_global_init();
    ASSERT_TRUE(http_test::set_device_mac(kMac));
    server = http_test::start_http();
    ASSERT_TRUE(server.ok());
    local = "http://127.0.0.1:" + std::to_string(server.port());
    log_capture_start();
    http_transport_set_state(HTTP_TRANSPORT_DIRECT_PRIMARY);
  }
  void TearDown() override {
    http_transport_set_state(HTTP_TRANSPORT_UNKNOWN);
    log_capture_stop();
  }
  http_test::peer server;
  std::string local;
};

TEST_F(ServiceApiTest, TheUrlCarriesTheIdentityAndEscapedValues) {
  ASSERT_TRUE(http_test::write_settings({{"api_base", local + "/main"}, {"api_fallback_base", local + "/spare"}}));
  service_api_identity identity;
  ASSERT_EQ(service_api_identity_get(&identity), 0);
  EXPECT_EQ(identity.mac, kMac);
  std::string expected;
  ASSERT_EQ(api_request_signature(kMac, expected), 0);
  EXPECT_EQ(identity.signature, expected);
  EXPECT_EQ(identity.signature.size(), 32u);

  std::string url;
  ASSERT_EQ(service_api_url(SERVICE_API_WARP_GENERATE, false, identity, {{"profile", "a b&c=d"}, {"version", "2"}},
                            &url),
            0);
  EXPECT_EQ(url, local + "/main/v2/warp/generate?mac=02%3A4b%3A58%3A00%3A00%3A01&gen=" + expected +
                     "&profile=a%20b%26c%3Dd&version=2");
  ASSERT_EQ(service_api_url(SERVICE_API_DPI_URLS, true, identity, {}, &url), 0);
  EXPECT_EQ(url.rfind(local + "/spare/v2/dpiurl?mac=", 0), 0u) << url;
  EXPECT_EQ(service_api_url(SERVICE_API_DPI_URLS, false, identity, {{"x", std::string(1100, 'y')}}, &url), -1);
  EXPECT_TRUE(url.empty());
}

TEST_F(ServiceApiTest, ARequestReachesTheServiceWithItsIdentityAndLogsNoSignature) {
  ASSERT_TRUE(http_test::write_settings({{"api_base", local + "/maker"}, {"api_fallback_base", local + "/maker"}}));
  http_response_t response;
  ASSERT_EQ(service_api_get("community-lists", {}, "community lists", 10, &response), 0);
  EXPECT_EQ(response.http_code, 200);
  EXPECT_NE(response.body.find("\"lists\""), std::string::npos) << response.body;
  std::string signature;
  ASSERT_EQ(api_request_signature(kMac, signature), 0);
  EXPECT_EQ(server.count("path", "gen=" + signature), 1);

  // A refusal is the caller's to read; a missing page is not an error of
  // the chain either.
  ASSERT_EQ(service_api_get("no-such-endpoint", {}, "missing", 10, &response), 0);
  EXPECT_EQ(response.http_code, 404);

  // No base answers at all.
  ASSERT_TRUE(http_test::write_settings(
      {{"api_base", "http://127.0.0.3:9/api"}, {"api_fallback_base", "http://127.0.0.3:9/api"}}));
  EXPECT_EQ(service_api_get("community-lists", {}, "unreachable service", 3, &response), -1);
  EXPECT_TRUE(logged("unreachable service"));

  for (const std::string &line : logged_lines()) EXPECT_EQ(line.find(signature), std::string::npos) << line;
}

}  // namespace
