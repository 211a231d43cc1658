// The subscription cache: key hash and names, reads with NUL bytes, usable
// files, the directory override and its permissions.
#include "proxy/subscription_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "http_test_env.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "proxy/subscription_request.h"
#include "proxy_test_util.h"

namespace {

class SubscriptionCacheTest : public proxy_test::LogCapture {
 protected:
  void SetUp() override {
    proxy_test::LogCapture::SetUp();
    root = http_test::temp_dir();
    fake = std::make_unique<env_fake_scope>(root);
  }
  void TearDown() override {
    fake.reset();
    proxy_test::LogCapture::TearDown();
  }
  std::string root;
  std::unique_ptr<env_fake_scope> fake;
};

TEST_F(SubscriptionCacheTest, HashAndNames) {
  EXPECT_EQ(subscription_cache_hash(""), 5381u);
  EXPECT_EQ(subscription_cache_file_name(subscription_cache_hash("")), "1505.cache");
  // Bytes above 127 count as negative, as the hash always did.
  EXPECT_EQ(subscription_cache_hash("\xff"), 5381u * 33 - 1);
  // 64 bits everywhere: long texts keep their high bits.
  EXPECT_GT(subscription_cache_hash("https://provider.example/subscription/long"), uint64_t(UINT32_MAX));
  struct {
    const char *name;
    int valid;
  } cases[] = {{"1505.cache", 1}, {"abcDEF.cache", 1}, {".cache", 0},      {"x1.cache", 0},
               {"a/b.cache", 0},  {"1505.cache.tmp", 0}, {"1505.txt", 0}, {"", 0}};
  for (const auto &c : cases) EXPECT_EQ(subscription_cache_name_valid(c.name), c.valid) << c.name;
}

TEST_F(SubscriptionCacheTest, WriteReadAndUsable) {
  const char *key = "https://p.example/s\nUser-Agent: Happ\n";
  ASSERT_EQ(subscription_cache_write(key, std::string("line1\nline2"), "Work"), 0);
  std::string dir = root + "/etc/kestrelix/subscriptions";
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string path = subscription_cache_file_path(key);
  EXPECT_EQ(path.rfind(dir + "/", 0), 0u);
  EXPECT_TRUE(subscription_cache_file_usable(path.c_str()));
  EXPECT_EQ(subscription_cache_read(path.c_str()).value_or(""), "line1\nline2");
  EXPECT_TRUE(logged("Work: Saved subscription cache"));

  // NUL bytes read back as newlines; empty files and links are not used.
  std::string with_nul = dir + "/abc.cache";
  std::ofstream(with_nul, std::ios::binary) << std::string("a\0b", 3);
  EXPECT_EQ(subscription_cache_read(with_nul.c_str()).value_or(""), "a\nb");
  std::string empty = dir + "/def.cache";
  std::ofstream(empty).close();
  EXPECT_FALSE(subscription_cache_file_usable(empty.c_str()));
  EXPECT_FALSE(subscription_cache_read(empty.c_str()).has_value());
  std::string link = dir + "/123.cache";
  ASSERT_EQ(symlink(with_nul.c_str(), link.c_str()), 0);
  EXPECT_FALSE(subscription_cache_file_usable(link.c_str()));
  EXPECT_FALSE(subscription_cache_read(link.c_str()).has_value());
}

TEST_F(SubscriptionCacheTest, DirectoryOverrideAndLegacyLayout) {
  EXPECT_EQ(subscription_cache_set_dir("relative/dir"), -1);
  EXPECT_EQ(subscription_cache_set_dir(("/" + std::string(4095, 'd')).c_str()), -1);
  // A legacy directory loses its cache files only.
  std::string legacy = root + "/etc/sing-box/subscriptions";
  ASSERT_EQ(mkdir_p(legacy.c_str(), 0755), 0);
  std::ofstream(legacy + "/1505.cache") << "old";
  std::ofstream(legacy + "/notes.txt") << "mine";
  ASSERT_EQ(subscription_cache_dir_ensure(), 0);
  EXPECT_FALSE(file_exists((legacy + "/1505.cache").c_str()));
  EXPECT_TRUE(file_exists((legacy + "/notes.txt").c_str()));

  std::string other = root + "/override";
  ASSERT_EQ(subscription_cache_set_dir(other.c_str()), 0);
  EXPECT_EQ(subscription_cache_dir(), other);
  ASSERT_EQ(subscription_cache_write("k", "body", nullptr), 0);
  EXPECT_TRUE(file_exists((other + "/" + subscription_cache_file_name(subscription_cache_hash("k"))).c_str()));
  ASSERT_EQ(subscription_cache_set_dir(nullptr), 0);
  EXPECT_EQ(subscription_cache_dir(), root + "/etc/kestrelix/subscriptions");
}

}  // namespace
