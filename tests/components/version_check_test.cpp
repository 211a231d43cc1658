// The daemon's version check: the release version format and its order, and
// the whole check against the service API's version endpoint on a local
// HTTPS server (newer, same, garbage, and the cached answer when the network
// fails).
#include "components/version_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/http_cache.h"
#include "core/http_client.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "http_test_env.h"
#include "log_capture.h"

namespace {

TEST(ReleaseVersion, FormatAndOrder) {
  const struct {
    const char *remote;
    int parses;        // 0 valid, -1 not
    int order;         // against 0.8.5-r44, when valid
  } rows[] = {
      {"0.8.5-r45\n", 0, 1},  {"0.8.5-r44", 0, 0},     {"v0.8.5-r44", 0, 0},  {" V0.8.5-r44 \t", 0, 0},
      {"0.8.10-r1", 0, 1},    {"0.8.4-r99", 0, -1},    {"1.0.0-r0", 0, 1},    {"0.8.5-r44 beta", -1, 0},
      {"0.8.5", -1, 0},       {"0.8.5-44", -1, 0},     {"vv0.8.5-r44", -1, 0}, {"0.8.-5-r1", -1, 0},
      {"", -1, 0},            {nullptr, -1, 0},
  };
  daemon_release_version mine;
  ASSERT_EQ(version_parse_release("0.8.5-r44", &mine), 0);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.remote ? r.remote : "(none)");
    daemon_release_version theirs;
    ASSERT_EQ(version_parse_release(r.remote, &theirs), r.parses);
    if (r.parses == 0) {
      EXPECT_EQ(version_compare_release(theirs, mine), r.order);
    }
  }
}

class VersionCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    http_global_init();
    // Each test asks afresh: an answer an earlier test left cached is no
    // answer of this one's server.
    std::filesystem::remove_all("/tmp/kestrelix/cache");
    http_test::test_pki pki = http_test::make_pki_and_trust();
    ASSERT_TRUE(pki.ok);
    fixtures_ = http_test::temp_dir();
    api_ = http_test::start_fixture_server(fixtures_, pki.server_cert, pki.server_key);
    ASSERT_TRUE(api_.ok());
    base_ = "https://127.0.0.1:" + std::to_string(api_.port()) + "/maker";
    ASSERT_TRUE(http_test::write_settings({{"api_base", base_}, {"api_fallback_base", base_ + "-fallback"}}));
    http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr);
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    kx_uci_free_context();
  }
  void serve(const std::string &body) { ASSERT_TRUE(http_test::write_fixture(fixtures_, "version", body)); }

  std::string fixtures_, base_;
  http_test::peer api_;
};

TEST_F(VersionCheck, NewerSameAndGarbage) {
  serve("0.8.5-r45\nnotes that follow\n");
  version_check_result r = version_check_run();
  EXPECT_TRUE(r.checked);
  EXPECT_TRUE(r.update_available);
  EXPECT_EQ(r.remote, "0.8.5-r45");
  EXPECT_TRUE(logged("New kestrelix version available: 0.8.5-r44 -> 0.8.5-r45"));
  EXPECT_EQ(api_.count("path", "/maker/v2/version"), 1);

  // A fresh copy answers from the cache for six hours: remove it to ask again.
  std::filesystem::remove_all("/tmp/kestrelix/cache");
  serve("v0.8.5-r44");
  r = version_check_run();
  EXPECT_TRUE(r.checked);
  EXPECT_FALSE(r.update_available);
  EXPECT_TRUE(logged("Kestrelix is up to date (0.8.5-r44)"));

  // Blank lines before the version and blanks around it do not count; the
  // text after it is never copied.
  std::filesystem::remove_all("/tmp/kestrelix/cache");
  serve("\r\n\n \tv0.8.5-r46 \r\n" + std::string(1 << 20, 'x'));
  r = version_check_run();
  EXPECT_TRUE(r.checked);
  EXPECT_EQ(r.remote, "v0.8.5-r46");

  std::filesystem::remove_all("/tmp/kestrelix/cache");
  serve("<html>maintenance</html>");
  r = version_check_run();
  EXPECT_FALSE(r.checked);
  EXPECT_FALSE(r.update_available);
  EXPECT_TRUE(logged("Version check: failed to fetch kestrelix version from API"));
}

TEST_F(VersionCheck, ANetworkFailureUsesTheCachedAnswer) {
  serve("0.9.0-r1");
  ASSERT_TRUE(version_check_run().checked);
  // The server goes away and the copy grows older than the cache age.
  api_.stop();
  http_cache_meta_t meta;
  ASSERT_EQ(http_cache_meta_read("kestrelix_version_v2_primary", &meta), 0);
  meta.timestamp -= VERSION_CHECK_MAX_CACHE_AGE_S + 1;
  ASSERT_EQ(http_cache_meta_write("kestrelix_version_v2_primary", meta), 0);
  log_capture_clear();
  version_check_result r = version_check_run();
  EXPECT_TRUE(r.checked);
  EXPECT_TRUE(r.update_available);
  EXPECT_EQ(r.remote, "0.9.0-r1");
  EXPECT_TRUE(logged("Version check: network stages exhausted, using cached version"));
}

}  // namespace
