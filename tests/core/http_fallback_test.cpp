// The fallback chain's route choice and retries (fetch callbacks that only
// record what they were given), the service API URLs and signature, and the
// generate_204 probes against a local server.
#include "core/http_fallback.h"

#include <gtest/gtest.h>

#include <vector>

#include "apply/bootstrap_runtime.h"
#include "core/http_settings.h"
#include "core/http_transport_state.h"
#include "core/daemon_state.h"
#include "http_test_env.h"

namespace {

// A callback that records each attempt's context and answers from a script.
struct scripted_fetch {
  struct answer {
    long rc;
    int curl_code;  // 0: an HTTP answer
  };
  std::vector<answer> script;
  std::vector<http_fetch_ctx_t> seen;
  bool external = true;

  auto cb() {
    return [this](const http_fetch_ctx_t &ctx, http_fetch_result_t &result) -> long {
      seen.push_back(ctx);
      answer a = seen.size() <= script.size() ? script[seen.size() - 1] : answer{0, 0};
      if (a.rc != 0) {
        result.status = int32_t(a.rc);
        (external ? result.external_failed : result.api_failed) = true;
        result.aborted = a.curl_code == 42;
        result.network_failure = http_failure_is_network(int(a.rc), a.curl_code);
      }
      return a.rc;
    };
  }
};

class HttpFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    bootstrap_runtime_install_route();
  }
  void TearDown() override {
    daemon_mode = 0;
    http_transport_set_state_detail(HTTP_TRANSPORT_UNKNOWN, nullptr);
    bootstrap_runtime_discard_all();
    bootstrap_rebuild_unblock();
    bootstrap_route_install(nullptr);
  }
};

TEST_F(HttpFallbackTest, RouteFollowsTheTransportState) {
  struct row {
    int state;
    const char *detail;
    bool external;
    int attempts;
    int route;
    bool fallback_api;
  } rows[] = {
      {HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr, false, 1, HTTP_FETCH_ROUTE_DIRECT, false},
      {HTTP_TRANSPORT_DIRECT_FALLBACK, nullptr, false, 1, HTTP_FETCH_ROUTE_DIRECT, true},
      {HTTP_TRANSPORT_DIRECT_FALLBACK, nullptr, true, 1, HTTP_FETCH_ROUTE_DIRECT, false},
      {HTTP_TRANSPORT_BOOTSTRAP_FALLBACK, "socks5://127.0.0.2:19999", false, 1,
       HTTP_FETCH_ROUTE_FALLBACK_API_BOOTSTRAP, true},
      {HTTP_TRANSPORT_BOOTSTRAP_PRIMARY, "socks5://127.0.0.2:19999", true, 1, HTTP_FETCH_ROUTE_BOOTSTRAP, false},
      {HTTP_TRANSPORT_BOOTSTRAP_PRIMARY, nullptr, false, 0, 0, false},
      {HTTP_TRANSPORT_UNAVAILABLE, nullptr, false, 0, 0, false},
      {HTTP_TRANSPORT_UNAVAILABLE, nullptr, true, 1, HTTP_FETCH_ROUTE_DIRECT, false},
      {HTTP_TRANSPORT_UNKNOWN, nullptr, true, 0, 0, false},
      {HTTP_TRANSPORT_CHECKING, nullptr, false, 0, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(http_transport_state_label(r.state)) + (r.external ? " external" : " api"));
    http_transport_set_state_detail(r.state, r.detail);
    scripted_fetch fetch;
    http_fetch_result_t result;
    int rc = http_fallback_run("job", r.external, nullptr, nullptr, fetch.cb(), &result);
    ASSERT_EQ(int(fetch.seen.size()), r.attempts);
    if (r.attempts == 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(result.status, -1);
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fetch.seen[0].route, r.route);
    EXPECT_EQ(fetch.seen[0].use_fallback_api, r.fallback_api);
    if (r.detail) {
      EXPECT_EQ(fetch.seen[0].proxy, r.detail);
    }
  }
}

TEST_F(HttpFallbackTest, ExternalDirectNetworkFailureIsRetriedOnceViaBootstrap) {
  http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr);
  // A connect error, then success through the bootstrap proxy.
  scripted_fetch fetch;
  fetch.script = {{-4, 7}, {0, 0}};
  http_fetch_result_t result;
  EXPECT_EQ(http_fallback_run("lists", true, nullptr, nullptr, fetch.cb(), &result), 0);
  ASSERT_EQ(fetch.seen.size(), 2u);
  EXPECT_EQ(fetch.seen[1].route, HTTP_FETCH_ROUTE_BOOTSTRAP);
  EXPECT_EQ(fetch.seen[1].proxy, BOOTSTRAP_PROXY_URL);
  EXPECT_FALSE(fetch.seen[0].use_fallback_api);
  EXPECT_FALSE(fetch.seen[1].use_fallback_api);

  // An HTTP error answer, an aborted transfer and a service API fetch: one attempt.
  for (auto [rc, curl, external] : {std::tuple{-1L, 0, true}, {-4L, 42, true}, {-4L, 7, false}}) {
    scripted_fetch once;
    once.external = external;
    once.script = {{rc, curl}};
    EXPECT_NE(http_fallback_run("lists", external, nullptr, nullptr, once.cb(), &result), 0);
    EXPECT_EQ(once.seen.size(), 1u);
  }
  // A caller's own context: exactly one run with it, whatever the state.
  http_transport_set_state_detail(HTTP_TRANSPORT_UNAVAILABLE, nullptr);
  http_fetch_ctx_t own;
  own.route = HTTP_FETCH_ROUTE_BOOTSTRAP;
  own.proxy = "socks5://127.0.0.1:1";
  scripted_fetch nested;
  nested.external = false;
  nested.script = {{-5, 0}};
  EXPECT_EQ(http_fallback_run("nested", false, nullptr, &own, nested.cb(), &result), -5);
  ASSERT_EQ(nested.seen.size(), 1u);
  EXPECT_EQ(nested.seen[0].proxy, own.proxy);
  EXPECT_TRUE(result.api_failed);
}

TEST_F(HttpFallbackTest, DaemonBootstrapFailureBlocksTheRebuild) {
  daemon_mode = 1;
  bootstrap_runtime runtime;
  runtime.active = true;
  runtime.carrier.attached = true;
  bootstrap_runtime_set_active(runtime);
  http_transport_set_state_detail(HTTP_TRANSPORT_BOOTSTRAP_PRIMARY, nullptr);

  scripted_fetch fetch;
  fetch.script = {{-4, 7}};
  bool abort_flag = true;
  http_fetch_result_t result;
  EXPECT_EQ(http_fallback_run("lists download", true, &abort_flag, nullptr, fetch.cb(), &result), -2001);
  EXPECT_EQ(fetch.seen.size(), 1u);
  EXPECT_TRUE(result.network_failure);
  EXPECT_TRUE(bootstrap_rebuild_is_blocked());
  // The failed temporary carrier is gone.
  EXPECT_FALSE(bootstrap_runtime_for_transport());

  // Daemon mode, direct route, no runtime: no retry via bootstrap.
  http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr);
  scripted_fetch direct;
  direct.script = {{-4, 7}};
  EXPECT_EQ(http_fallback_run("lists", true, nullptr, nullptr, direct.cb(), &result), -4);
  EXPECT_EQ(direct.seen.size(), 1u);
}

TEST_F(HttpFallbackTest, ApiUrlsAndSignature) {
  ASSERT_TRUE(http_test::write_settings({}));
  std::string primary, fallback;
  ASSERT_EQ(api_url_build("sections", false, primary), 0);
  ASSERT_EQ(api_url_build("sections", true, fallback), 0);
  EXPECT_NE(primary, fallback);
  EXPECT_EQ(primary, std::string(KX_API_PRIMARY_BASE) + "/v2/sections");
  EXPECT_EQ(fallback, std::string(KX_API_FALLBACK_BASE) + "/v2/sections");

  ASSERT_TRUE(http_test::write_settings({{"api", "v1"}, {"api_base", "http://127.0.0.1:8080/base/"}}));
  ASSERT_EQ(api_url_build("geoip", false, primary), 0);
  EXPECT_EQ(primary, "http://127.0.0.1:8080/base/geoip");
  EXPECT_EQ(api_url_build(std::string(300, 'x').c_str(), false, primary), -1);
  // A value that is not an http(s) URL keeps the built-in base.
  ASSERT_TRUE(http_test::write_settings({{"api_base", "ftp://x"}}));
  EXPECT_EQ(api_primary_base(), KX_API_PRIMARY_BASE);

  std::string digest;
  ASSERT_EQ(md5_hex("", digest), 0);
  EXPECT_EQ(digest, "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_EQ(api_request_signature("The quick brown fox jumps over the lazy dog", digest), 0);
  EXPECT_EQ(digest, "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(api_request_signature(std::string(255, 'a').c_str(), digest), 0);
  EXPECT_EQ(api_request_signature(std::string(256, 'a').c_str(), digest), -1);
}

// The configuration a case planted goes with it: the next case, with no
// file of its own, reads the built-in base, not the last good load of the
// file the case before left (run whole, in this order, it sees a leak).
TEST_F(HttpFallbackTest, PlantsAnApiBaseOfItsOwn) {
  ASSERT_TRUE(http_test::write_settings({{"api_base", "http://127.0.0.1:8080/planted"}}));
  EXPECT_EQ(api_primary_base(), "http://127.0.0.1:8080/planted");
}

TEST_F(HttpFallbackTest, ReadsTheBuiltInApiBaseAfterACaseThatPlantedOne) {
  EXPECT_EQ(api_primary_base(), KX_API_PRIMARY_BASE);
}

TEST_F(HttpFallbackTest, Generate204ProbeTriesPrimaryThenFallback) {
  http_global_init();
  http_test::peer server = http_test::start_http();
  ASSERT_TRUE(server.ok());
  std::string local = "http://127.0.0.1:" + std::to_string(server.port());
  std::string label;
  bool used_fallback = true;
  http_error_info_t error;
  long code = 0;

  ASSERT_TRUE(http_test::write_settings({{"api_base", local + "/api"}, {"api_fallback_base", local + "/fb"}}));
  EXPECT_TRUE(generate204_probe(nullptr, 2, 5, &label, &used_fallback, &error, &code));
  EXPECT_EQ(label, local + "/generate_204");
  EXPECT_FALSE(used_fallback);
  EXPECT_EQ(code, 204);

  // The primary host does not answer: the fallback base does.
  ASSERT_TRUE(http_test::write_settings({{"api_base", "http://127.0.0.3:9/api"}, {"api_fallback_base", local + "/fb"}}));
  EXPECT_TRUE(generate204_probe(nullptr, 2, 5, &label, &used_fallback, &error, &code));
  EXPECT_EQ(label, "fallback api");
  EXPECT_TRUE(used_fallback);
  EXPECT_EQ(server.count("path", "/fb/generate_204"), 1);

  // Neither answers with a ready status.
  ASSERT_TRUE(http_test::write_settings({{"api_base", "http://127.0.0.3:9/api"}, {"api_fallback_base", local + "/status/503"}}));
  EXPECT_FALSE(generate204_probe(nullptr, 2, 5, &label, &used_fallback, &error, &code));
  EXPECT_EQ(label, "fallback api");
  EXPECT_TRUE(error.set);
  EXPECT_EQ(error.message, "generate_204 probe returned non-ready HTTP status");
}

}  // namespace
