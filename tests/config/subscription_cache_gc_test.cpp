// Garbage collection of the subscription cache and the whitelist marker:
// files keyed by configured subscriptions (with their headers), failover
// subscriptions and the marked whitelist file stay; other cache names go.
#include "config/subscription_cache_gc.h"

#include <gtest/gtest.h>

#include <fstream>

#include "http_test_env.h"
#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "config/subscription_section.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "proxy/subscription_cache.h"
#include "proxy/subscription_request.h"

namespace {

class SubscriptionCacheGcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = http_test::temp_dir();
    fake = std::make_unique<env_fake_scope>(root);
    dir = root + "/etc/kestrelix/subscriptions";
    ASSERT_EQ(subscription_cache_dir_ensure(), 0);
  }
  void TearDown() override { fake.reset(); }

  section_record *add(config_record *c, const char *name, const char *url) {
    c->sections.emplace_back(new section_record());
    section_record *s = c->sections.back().get();
    s->uci_name = name;
    s->subscription_url.clear();
    s->subscription_url.emplace_back(url);
    return s;
  }
  std::string cache_name_of(const section_record *s, const config_record *c, const char *url) {
    SubscriptionOptions options;
    subscription_options_init(&options);
    subscription_options_for_section(&options, s, c);
    uint64_t hash = 0;
    subscription_cache_hash_for_url(url, &options, nullptr, &hash);
    return subscription_cache_file_name(hash);
  }
  void touch(const std::string &name) { std::ofstream(dir + "/" + name) << "x"; }
  bool exists(const std::string &name) { return file_exists((dir + "/" + name).c_str()); }

  std::string root, dir;
  std::unique_ptr<env_fake_scope> fake;
};

TEST_F(SubscriptionCacheGcTest, KeepsWhatIsConfigured) {
  config_record config;
  section_record *a = add(&config, "a", "https://p.example/a");
  a->subscription_user_agent = "Custom";
  section_record *b = add(&config, "b", "https://p.example/b");
  b->failover_enabled = true;
  b->failover_proxy_type = "subscription";
  b->failover_proxy = "https://p.example/failover";
  std::string kept_a = cache_name_of(a, &config, "https://p.example/a");
  std::string kept_f = cache_name_of(b, &config, "https://p.example/failover");
  SubscriptionOptions plain;
  subscription_options_init(&plain);
  uint64_t other_headers = 0;
  subscription_cache_hash_for_url("https://p.example/a", &plain, nullptr, &other_headers);
  std::string stale = subscription_cache_file_name(other_headers);
  for (const std::string &name :
       {kept_a, kept_f, stale, std::string("zz.cache"), std::string(".hidden.cache"), std::string("1505.txt"),
        std::string(32, 'a') + ".cache", std::string("abc.cache")})
    touch(name);
  ASSERT_EQ(subscription_whitelist_marker_write("abc.cache"), 0);

  EXPECT_EQ(subscription_cache_gc(&config, apply_build(config)), 2);
  EXPECT_TRUE(exists(kept_a));
  EXPECT_TRUE(exists(kept_f));
  EXPECT_FALSE(exists(stale));  // same URL, other User-Agent: orphaned
  EXPECT_FALSE(exists("zz.cache"));
  EXPECT_TRUE(exists(".hidden.cache"));
  EXPECT_TRUE(exists("1505.txt"));
  EXPECT_TRUE(exists(std::string(32, 'a') + ".cache"));
  EXPECT_TRUE(exists("abc.cache"));  // named by the whitelist marker
}

// An apply that switched the failover off (its backup was unavailable) no
// longer keys the failover subscription's file; the record still has it on.
TEST_F(SubscriptionCacheGcTest, FailoverSwitchedOffByTheApplyLetsItsFileGo) {
  config_record config;
  section_record *b = add(&config, "b", "https://p.example/b");
  b->failover_enabled = true;
  b->failover_proxy_type = "subscription";
  b->failover_proxy = "https://p.example/failover";
  const std::string kept_b = cache_name_of(b, &config, "https://p.example/b");
  const std::string failover = cache_name_of(b, &config, "https://p.example/failover");
  touch(kept_b);
  touch(failover);
  apply_build build(config);
  build.sections[0].failover_enabled = false;
  EXPECT_EQ(subscription_cache_gc(&config, build), 1);
  EXPECT_TRUE(exists(kept_b));
  EXPECT_FALSE(exists(failover));
  EXPECT_TRUE(b->failover_enabled);
}

TEST_F(SubscriptionCacheGcTest, WhitelistMarker) {
  config_record config;
  config.whitelist_proxy = "https://wl.example/sub";
  std::string name;
  ASSERT_EQ(subscription_whitelist_cache_name(&config, &name), 1);
  EXPECT_EQ(subscription_whitelist_cache_mark_active(&config), -1);  // no cache file yet
  touch(name);
  ASSERT_EQ(subscription_whitelist_cache_mark_active(&config), 0);
  std::string marked;
  ASSERT_EQ(subscription_whitelist_marker_read(&marked), 1);
  EXPECT_EQ(marked, name);
  std::string path;
  EXPECT_EQ(subscription_whitelist_cached_body_path(&config, &path), 0);  // the same file: nothing to fall back to

  config.whitelist_proxy = "https://wl.example/other";
  EXPECT_EQ(subscription_whitelist_cached_body_path(&config, &path), 1);
  EXPECT_EQ(path, dir + "/" + name);

  config.whitelist_proxy_is_opera = true;
  ASSERT_EQ(subscription_whitelist_cache_mark_active(&config), 0);
  EXPECT_EQ(subscription_whitelist_marker_read(&marked), 0);
}

}  // namespace
