// Community index and downloads against the fake maker API on loopback.
#include "lists/community_lists.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/config_record.h"
#include "config/section_record.h"
#include "core/device_identity.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "http_test_env.h"
#include "json_test_util.h"
#include "lists/community_index.h"
#include "lists/geoip_data.h"
#include "lists/list_converter.h"
#include "log_capture.h"

namespace {

json_ptr array_of(std::initializer_list<std::string> items) {
  json_ptr array(json_object_new_array());
  for (const auto &item : items) json_object_array_add(array.get(), json_object_new_string(item.c_str()));
  return array;
}

bool has_temporaries(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  bool found = false;
  while (dirent *e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n.find(".tmp") != std::string::npos) found = true;
  }
  if (d) closedir(d);
  return found;
}

class CommunityListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    // The device identifier is the LAN link's address.
    ASSERT_EQ(std::system("ip link show br-lan >/dev/null 2>&1 || "
                          "(ip link add br-lan type veth peer name kxpeer0 && "
                          "ip link set br-lan address 02:00:00:aa:bb:cc)"),
              0);
    http_global_init();
    fs_remove_tree("/tmp/kestrelix/cache");
    fs_remove_tree("/tmp/kestrelix/rulesets");
    fs_remove_tree("/tmp/kestrelix/geoip");
    unlink("/tmp/kestrelix/community_lists_cache.json");
    unlink("/tmp/kestrelix/community_resources_cache.json");
    mkdir_p("/tmp/kestrelix/rulesets", 0755);
    server = http_test::start_http();
    ASSERT_TRUE(server.ok());
    base = "http://127.0.0.1:" + std::to_string(server.port());
    http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr);
    ASSERT_TRUE(http_test::write_settings({{"api", "v2"}, {"api_base", base + "/maker"}}));
    ruleset_clear_community_index();
    ctx.attempt = &direct;
    ctx.network_allowed = true;
    ctx.counters = &counters;
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override { log_capture_stop(); }

  // Sections s1 and s2 naming the given community lists.
  config_record_ptr two_sections(std::initializer_list<std::string> lists) {
    config_record_ptr config(new config_record());
    for (const char *name : {"s1", "s2"}) {
      section_record_ptr section(new section_record());
      section->uci_name = name;
      section->community_lists = array_of(lists);
      config->sections.push_back(std::move(section));
    }
    return config;
  }

  http_test::peer server;
  std::string base;
  http_fetch_ctx_t direct;
  lists_source_counters counters;
  lists_download_context ctx;
};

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

TEST_F(CommunityListsTest, V2DownloadsEachTargetOnceAndRefusesHostileNames) {
  config_record_ptr config = two_sections({"video", "ads", "../../etc/passwd", "messengers"});
  config->excluded_community_lists = array_of({"video"});
  ASSERT_EQ(lists_download_community_v2(config.get(), &ctx), 0);
  const std::string dir = "/tmp/kestrelix/rulesets/";
  EXPECT_EQ(http_test::read_file(dir + "video_domains.json"),
            "{\"version\": 2, \"rules\": [{\"domain_suffix\": [\"video.example\"]}]}");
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
  ASSERT_EQ(lists_download_community_v2(config.get(), &ctx), 0);
  EXPECT_EQ(counters.revalidated, 4);
  // With the API gone a forced run outside the cache-only stage gets stale
  // copies only: each required list counts, nothing is lost.
  server.stop();
  ruleset_clear_community_index();
  ctx.network_allowed = false;
  EXPECT_EQ(lists_download_community_v2(config.get(), &ctx), 3);
  EXPECT_EQ(http_test::read_file(dir + "messengers_ipv4.json"), before);
  EXPECT_FALSE(has_temporaries(dir));
}

TEST_F(CommunityListsTest, V2CleansOtherModeAndUnaskedRangeFiles) {
  const std::string dir = "/tmp/kestrelix/rulesets/";
  for (const char *name : {"old.srs", "remote-mixed-a.srs", "old_subnets.txt", "stale_ipv4.json", "meta_ipv4.json",
                           "video_ipv6.json"})
    ASSERT_EQ(file_write_atomic((dir + name).c_str(), std::string("x"), 0644), 0);
  config_record_ptr config = two_sections({"ads"});
  ASSERT_EQ(lists_download_community_v2(config.get(), &ctx), 0);
  for (const char *gone : {"old.srs", "old_subnets.txt", "stale_ipv4.json", "video_ipv6.json"})
    EXPECT_FALSE(file_exists((dir + gone).c_str())) << gone;
  for (const char *kept : {"remote-mixed-a.srs", "meta_ipv4.json"})
    EXPECT_TRUE(file_exists((dir + kept).c_str())) << kept;
  EXPECT_TRUE(logged("Removed v1 SRS file: old.srs"));
}

}  // namespace
