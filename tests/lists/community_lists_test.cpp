// Community index and downloads against the fake maker API on loopback.
#include "lists/community_lists.h"

#include <zlib.h>

#include "core/device_identity.h"
#include "json_test_util.h"
#include "lists/maker_api_fixture.h"

namespace {

using CommunityListsTest = maker_api::MakerApiTest;

// What a binary rule set carries: its data after "SRS" and the version
// byte, inflated ("" when it is no rule set).
std::string srs_payload(const std::string &file) {
  if (file.compare(0, 4, std::string("SRS\x03", 4)) != 0) return "";
  std::string plain(4096, '\0');
  uLongf size = plain.size();
  if (uncompress(reinterpret_cast<Bytef *>(plain.data()), &size, reinterpret_cast<const Bytef *>(file.data() + 4),
                 file.size() - 4) != Z_OK)
    return "";
  plain.resize(size);
  return plain;
}
using maker_api::array_of;
using maker_api::has_temporaries;

TEST_F(CommunityListsTest, IndexLoadsFromTheApiAndBothCachesAreWritten) {
  ASSERT_EQ(ruleset_ensure_community_index_for_download(&ctx), 3);
  EXPECT_FALSE(ruleset_community_list_has_subnets("ads"));
  EXPECT_TRUE(ruleset_community_list_has_subnets("video"));
  EXPECT_TRUE(ruleset_community_list_has_subnets("unknown"));
  json_ptr index(lists_read_json_object_file("/tmp/kestrelix/community_lists_cache.json", 1 << 20, nullptr));
  ASSERT_TRUE(index);
  EXPECT_EQ(compact(index.get()),
            "{\"base_url\":\"https:\\/\\/lists.example\",\"api_version\":\"v2\",\"lists\":["
            "{\"name\":\"ads\",\"label\":\"Ads\",\"has_domains\":true,\"has_subnets\":false},"
            "{\"name\":\"messengers\",\"label\":\"Messengers\",\"category\":\"chat\",\"has_domains\":true,"
            "\"has_subnets\":true},{\"name\":\"video\",\"has_domains\":true,\"has_subnets\":true}]}");
  json_ptr resources(lists_read_json_object_file("/tmp/kestrelix/community_resources_cache.json", 8 << 20, nullptr));
  ASSERT_TRUE(resources);
  EXPECT_EQ(ruleset_json_object_size(json_object_object_get(resources.get(), "resources")), 2);

  // The memory copy answers; after clearing it the fresh cache file does,
  // without a request; in v1 mode the v2 file is ignored.
  int requests = server.count("path", "/maker/v2/community-lists?");
  ASSERT_EQ(ruleset_ensure_community_index(true, false, &ctx), 3);
  ruleset_clear_community_index();
  ASSERT_EQ(ruleset_ensure_community_index(false, false, &ctx), 3);
  EXPECT_EQ(server.count("path", "/maker/v2/community-lists?"), requests);
  ASSERT_TRUE(http_test::write_settings({{"api", "v1"}, {"api_base", base + "/maker"}}));
  EXPECT_EQ(ruleset_load_community_index_cache(true), -1);
  EXPECT_TRUE(logged("Community index cache mode mismatch: cached=v2, current=v1, invalidating"));
}

// A cache its readers would refuse is never written: json-c writes "/" as
// "\\/", so an index read from a cache file within the limit can pass it
// when saved again, and a resources answer within the limit can pass the
// resources cache's. The index stays usable in memory, the file before stays
// in place; resources no cache can give back count as not loaded.
TEST_F(CommunityListsTest, ACacheTextPastItsReadLimitIsNeverSaved) {
  const std::string index_cache = "/tmp/kestrelix/community_lists_cache.json";
  const std::string slashes(COMMUNITY_INDEX_CACHE_MAX * 3 / 5, '/');
  const std::string cached = R"({"api_version":"v2","lists":[{"name":"ads","description":")" + slashes + "\"}]}";
  ASSERT_EQ(file_write_atomic(index_cache.c_str(), cached, 0644), 0);
  ASSERT_EQ(ruleset_load_community_index_cache(true), 1);
  EXPECT_FALSE(ruleset_save_community_index_cache());
  EXPECT_TRUE(logged("Not saving " + index_cache + ": its text exceeds 1048576 bytes"));
  EXPECT_EQ(http_test::read_file(index_cache), cached);

  const std::string fixtures = http_test::temp_dir();
  ASSERT_TRUE(http_test::write_fixture(
      fixtures, "community-resources",
      R"({"big":{"note":")" + std::string(COMMUNITY_RESOURCES_CACHE_MAX * 3 / 5, '/') + "\"}}"));
  server.stop();
  server = http_test::start_fixture_server(fixtures);
  ASSERT_TRUE(server.ok());
  base = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(http_test::write_settings({{"api", "v2"}, {"api_base", base + "/maker"}}));
  ctx.require_resources = true;
  EXPECT_EQ(ruleset_refresh_community_lists(&ctx), 0);
  EXPECT_TRUE(logged("Community resources JSON exceeds the 8388608-byte cache limit"));
  EXPECT_TRUE(logged("Loaded 3 community lists, but required community resources are unavailable"));
  EXPECT_FALSE(file_exists("/tmp/kestrelix/community_resources_cache.json"));
  EXPECT_EQ(ruleset_load_community_index_cache(true), 3);  // the index answer was saved
}

TEST_F(CommunityListsTest, V2DownloadsEachTargetOnceAndRefusesHostileNames) {
  config_record_ptr config = two_sections({"video", "ads", "../../etc/passwd", "messengers"});
  config->excluded_community_lists = array_of({"video"});
  ASSERT_EQ(lists_download_community_v2(config.get(), apply_build(*config), &ctx), 0);
  const std::string dir = "/tmp/kestrelix/rulesets/";
  EXPECT_EQ(http_test::read_file(dir + "video_domains.json"), "{\"video.example\": [\"video.example\"]}");
  EXPECT_TRUE(file_exists((dir + "ads_domains.json").c_str()));
  EXPECT_FALSE(file_exists((dir + "ads_ipv4.json").c_str()));    // the index says: no subnets
  EXPECT_FALSE(file_exists((dir + "video_ipv4.json").c_str()));  // not asked for
  EXPECT_TRUE(file_exists((dir + "messengers_ipv4.json").c_str()));  // always forced
  EXPECT_FALSE(file_exists((dir + "messengers_ipv6.json").c_str()));  // IPv6 off
  // Two sections and the engine name "video": one request.
  EXPECT_EQ(server.count("path", "/maker/v2/community-lists/video?"), 1);
  EXPECT_EQ(server.count("path", "etc"), 0);
  EXPECT_TRUE(logged("Skipping invalid community list name: ../../etc/passwd"));
  char mac[32];
  ASSERT_TRUE(device_mac(mac, sizeof mac));
  for (const auto &line : logged_lines()) EXPECT_EQ(line.find(mac), std::string::npos) << line;
  EXPECT_EQ(counters.downloaded, 4);

  // A forced run revalidates everything.
  std::string before = http_test::read_file(dir + "messengers_ipv4.json");
  ctx.forced = true;
  ASSERT_EQ(lists_download_community_v2(config.get(), apply_build(*config), &ctx), 0);
  EXPECT_EQ(counters.revalidated, 4);
  // With the API gone a forced run outside the cache-only stage gets stale
  // copies only: each required list counts, nothing is lost.
  server.stop();
  ruleset_clear_community_index();
  ctx.network_allowed = false;
  EXPECT_EQ(lists_download_community_v2(config.get(), apply_build(*config), &ctx), 3);
  EXPECT_EQ(http_test::read_file(dir + "messengers_ipv4.json"), before);
  EXPECT_FALSE(has_temporaries(dir));
}

// What the apply settled decides, not the loaded record: a section a stage
// switched off asks for none of its lists.
TEST_F(CommunityListsTest, ASectionTheApplySwitchedOffAsksForNothing) {
  config_record_ptr config = two_sections({"ads"});
  config->sections[1]->community_lists = array_of({"video"});
  apply_build build(*config);
  build.sections[1].enabled = false;
  ASSERT_EQ(lists_download_community_v2(config.get(), build, &ctx), 0);
  EXPECT_EQ(server.count("path", "/maker/v2/community-lists/ads?"), 1);
  EXPECT_EQ(server.count("path", "/maker/v2/community-lists/video"), 0);
}

TEST_F(CommunityListsTest, V2CleansOtherModeAndUnaskedRangeFiles) {
  const std::string dir = "/tmp/kestrelix/rulesets/";
  for (const char *name : {"old.srs", "remote-mixed-a.srs", "old_subnets.txt", "stale_ipv4.json", "meta_ipv4.json",
                           "video_ipv6.json"})
    ASSERT_EQ(file_write_atomic((dir + name).c_str(), std::string("x"), 0644), 0);
  config_record_ptr config = two_sections({"ads"});
  ASSERT_EQ(lists_download_community_v2(config.get(), apply_build(*config), &ctx), 0);
  for (const char *gone : {"old.srs", "old_subnets.txt", "stale_ipv4.json", "video_ipv6.json"})
    EXPECT_FALSE(file_exists((dir + gone).c_str())) << gone;
  for (const char *kept : {"remote-mixed-a.srs", "meta_ipv4.json"})
    EXPECT_TRUE(file_exists((dir + kept).c_str())) << kept;
  EXPECT_TRUE(logged("Removed v1 SRS file: old.srs"));
}

TEST_F(CommunityListsTest, V1TakesTheRepositoryMirrorAndTheDiagnosticsViewReadsItsCache) {
  ASSERT_TRUE(http_test::write_settings({{"api", "v1"}, {"community_v1_mirror", base + "/repo/"}}));
  const std::string dir = "/tmp/kestrelix/rulesets/";
  ASSERT_EQ(file_write_atomic((dir + "video_domains.json").c_str(), std::string("x"), 0644), 0);
  config_record_ptr config = two_sections({"video", "ads", "../../etc/passwd"});
  ctx.ipv6 = true;
  ASSERT_EQ(lists_download_community_v1(config.get(), apply_build(*config), &ctx), 0);
  EXPECT_EQ(srs_payload(http_test::read_file(dir + "video.srs")), "video.srs");
  EXPECT_EQ(srs_payload(http_test::read_file(dir + "ads.srs")), "ads.srs");
  EXPECT_EQ(http_test::read_file(dir + "video_subnets.txt"), "10.9.0.0/16\n");
  EXPECT_EQ(http_test::read_file(dir + "video_subnets6.txt"), "2001:db8:9::/48\n");
  // The release lists no ranges for ads; the other mode's file is gone.
  EXPECT_FALSE(file_exists((dir + "ads_subnets.txt").c_str()));
  EXPECT_EQ(server.count("path", "/repo/subnets/ipv4/ads.lst"), 0);
  EXPECT_FALSE(file_exists((dir + "video_domains.json").c_str()));
  // Two sections naming one list: one request; a hostile name: none.
  EXPECT_EQ(server.count("path", "/repo/download/video.srs"), 1);
  EXPECT_EQ(server.count("path", "etc"), 0);
  for (const auto &line : logged_lines()) EXPECT_EQ(line.find("github.com"), std::string::npos) << line;

  // The view of a fresh process: the index comes from the cache file.
  ruleset_clear_community_index();
  log_capture_clear();
  json_ptr view = ruleset_get_community_lists();
  ASSERT_TRUE(view);
  EXPECT_GT(json_object_get_int64(json_object_object_get(view.get(), "last_updated")), 0);
  json_object_object_del(view.get(), "last_updated");
  std::string escaped_base;
  for (char c : base) escaped_base += c == '/' ? std::string("\\/") : std::string(1, c);
  EXPECT_EQ(compact(view.get()),
            "{\"source\":\"github\",\"lists\":["
            "{\"name\":\"video\",\"label\":\"Video\",\"has_domains\":true,\"has_subnets\":true},"
            "{\"name\":\"ads\",\"label\":\"Ads\",\"has_domains\":true,\"has_subnets\":false}],"
            "\"count\":2,\"base_url\":\"" + escaped_base + "\\/repo\\/download\",\"api_version\":\"v1\"}");
  EXPECT_TRUE(logged("Using cached community lists"));
  EXPECT_TRUE(logged("Returned 2 community lists"));
}

// An error page served with 200 in place of a binary rule set never replaces
// the copy in place and counts as a failed download.
TEST_F(CommunityListsTest, V1KeepsTheRuleSetInPlaceWhenTheServerAnswersWithAPage) {
  ASSERT_TRUE(http_test::write_settings({{"api", "v1"}, {"community_v1_mirror", base + "/repo-html/"}}));
  const std::string dir = "/tmp/kestrelix/rulesets/";
  ASSERT_EQ(file_write_atomic((dir + "video.srs").c_str(), std::string("SRS\x03good"), 0644), 0);
  config_record_ptr config = two_sections({"video"});
  EXPECT_GT(lists_download_community_v1(config.get(), apply_build(*config), &ctx), 0);
  EXPECT_EQ(http_test::read_file(dir + "video.srs"), "SRS\x03good");
  EXPECT_TRUE(logged("not a binary rule set (no SRS header)"));
}

}  // namespace
