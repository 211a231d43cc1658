// The YouTube CDN check's verdict, a real transfer from the test peer through
// the connect-to rule, and the routing of the list "youtube" that follows
// from it: added to the WARP section while YouTube is blocked, taken out of
// it once it is usable, and never edited in a section of the owner's.
#include "components/youtube_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/environment.h"
#include "core/http_client.h"
#include "core/uci_access.h"
#include "http_test_env.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

constexpr uint64_t kMiB = 1048576;

TEST(YoutubeCheckTest, VerdictByStatusCodeAndBytes) {
  const struct {
    int curl;
    long http;
    uint64_t bytes;
    int status;
  } rows[] = {
      {0, 200, 5 * kMiB, YOUTUBE_STREAM_OK},         // exactly the threshold
      {0, 200, 5 * kMiB - 1, YOUTUBE_STREAM_SLOW},   // one byte less
      {28, 200, 1000, YOUTUBE_STREAM_SLOW},          // timed out after some data
      {28, 0, 0, YOUTUBE_STREAM_BLOCKED},            // timed out before any
      {0, 404, 6 * kMiB, YOUTUBE_STREAM_BLOCKED},    // a 404 with a body
      {56, 200, 1000, YOUTUBE_STREAM_BLOCKED},       // reset mid-stream
      {0, 200, 0, YOUTUBE_STREAM_BLOCKED},
  };
  for (const auto &r : rows)
    EXPECT_EQ(youtube_classify(r.curl, r.http, r.bytes, 5 * kMiB), r.status) << r.curl << " " << r.http << " " << r.bytes;
  EXPECT_STREQ(youtube_status_name(7), "unknown");
}

TEST(YoutubeCheckTest, TransferGoesToTheConnectHostWithTheHostHeader) {
  ASSERT_TRUE(http_test::isolate());
  http_global_init();
  http_test::peer server = http_test::start_http();
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  uci_temp_tree::write(tree.conf("kestrelix"),
                       "config engine 'engine'\n\toption youtube_cdn_url 'http://cdn.invalid:" + port +
                           "/big/2097152'\n\toption youtube_connect_host '127.0.0.1'\n\toption youtube_host_header "
                           "'video.example'\n\toption youtube_threshold_mb '2'\n");
  kx_uci_free_context();
  youtube_check_result result;
  EXPECT_EQ(youtube_cdn_check(&result), YOUTUBE_STREAM_OK);
  EXPECT_EQ(result.bytes, 2 * kMiB);
  EXPECT_EQ(result.http_code, 200);
  EXPECT_EQ(server.count("host", "video.example"), 1);
  // More than arrives: slow.
  uci_temp_tree::write(tree.conf("kestrelix"), "config engine 'engine'\n\toption youtube_cdn_url 'http://127.0.0.1:" +
                                                   port + "/big/1048576'\n\toption youtube_connect_host '127.0.0.1'\n");
  kx_uci_free_context();
  EXPECT_EQ(youtube_cdn_check(&result), YOUTUBE_STREAM_SLOW);
  kx_uci_free_context();
}

// A certificate nobody trusts (as on a router whose clock is wrong at
// boot) does not stop the bytes from being counted.
TEST(YoutubeCheckTest, TheTransferCountsBytesWithoutVerifyingTheCertificate) {
  ASSERT_TRUE(http_test::isolate());
  http_global_init();
  http_test::test_pki untrusted = http_test::make_pki_and_trust();
  http_test::test_pki trusted = http_test::make_pki_and_trust();
  ASSERT_TRUE(untrusted.ok && trusted.ok);
  http_test::peer tls = http_test::start_https(untrusted.server_cert, untrusted.server_key);
  ASSERT_TRUE(tls.ok());
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  uci_temp_tree::write(tree.conf("kestrelix"), "config engine 'engine'\n\toption youtube_cdn_url 'https://cdn.invalid:" +
                                                   std::to_string(tls.port()) +
                                                   "/big/1048576'\n\toption youtube_connect_host '127.0.0.1'\n"
                                                   "\toption youtube_threshold_mb '1'\n");
  kx_uci_free_context();
  youtube_check_result result;
  EXPECT_EQ(youtube_cdn_check(&result), YOUTUBE_STREAM_OK);
  EXPECT_EQ(result.bytes, kMiB);
  kx_uci_free_context();
}

TEST(YoutubeCheckTest, TheListMovesOnlyInTheManagedSection) {
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  const std::string warp_with = "config section 'awg10'\n\tlist community_lists 'youtube'\n\tlist community_lists 'discord'\n";
  const std::string warp_without = "config section 'awg10'\n\tlist community_lists 'discord'\n";
  const std::string owner = "config section 'home'\n\toption enabled '1'\n\tlist community_lists 'youtube'\n";
  const struct {
    const char *what;
    std::string config;
    int status;
    int changed;
    std::vector<std::string> warp_lists;
    std::vector<std::string> owner_lists;
  } rows[] = {
      {"blocked: added to awg10 (no enabled option)", warp_without, YOUTUBE_STREAM_BLOCKED, 1, {"discord", "youtube"}, {}},
      {"usable: removed from awg10, the other list kept", warp_with, YOUTUBE_STREAM_OK, 1, {"discord"}, {}},
      {"slow: nothing changes", warp_with, YOUTUBE_STREAM_SLOW, 0, {"youtube", "discord"}, {}},
      {"usable: the owner's section keeps its list", owner + warp_without, YOUTUBE_STREAM_OK, 0, {"discord"}, {"youtube"}},
      {"usable: awg10's own entry goes although the owner's section comes first", owner + warp_with,
       YOUTUBE_STREAM_OK, 1, {"discord"}, {"youtube"}},
      {"blocked: the owner routes it already", owner + warp_without, YOUTUBE_STREAM_BLOCKED, 0, {"discord"}, {"youtube"}},
      {"blocked: awg10 disabled", "config section 'awg10'\n\toption enabled '0'\n", YOUTUBE_STREAM_BLOCKED, 0, {}, {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    uci_temp_tree::write(tree.conf("kestrelix"), r.config);
    kx_uci_free_context();
    youtube_check_result result;
    result.status = r.status;
    EXPECT_EQ(youtube_dpi_manage(result), r.changed);
    kx_uci_free_context();
    std::vector<std::string> warp, home;
    kx_uci_get_list("kestrelix", "awg10", "community_lists", warp);
    kx_uci_get_list("kestrelix", "home", "community_lists", home);
    EXPECT_EQ(warp, r.warp_lists);
    EXPECT_EQ(home, r.owner_lists);
  }
  kx_uci_free_context();
}

}  // namespace
