// The validated-config cache with a temporary file standing in for the
// engine binary: batches, eviction, binary changes and the digest limit.
#include "engine/config_check_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

class ConfigCheckCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-cache-test.XXXXXX";
    dir = mkdtemp(tmpl);
    binary = dir + "/engine";
    std::ofstream(binary) << "binary";
    // Forget what earlier tests left: a batch that invalidates both engines.
    config_check_cache_batch_begin();
    config_check_cache_invalidate(CONFIG_CHECK_SINGBOX);
    config_check_cache_invalidate(CONFIG_CHECK_XRAY);
    config_check_cache_batch_end(true);
  }
  void TearDown() override {
    unlink(binary.c_str());
    rmdir(dir.c_str());
  }

  bool lookup(const std::string &text, ConfigCheckTicket *ticket = nullptr) {
    ConfigCheckTicket local;
    bool hit = false;
    EXPECT_EQ(config_check_cache_lookup(CONFIG_CHECK_SINGBOX, binary.c_str(), text.data(), text.size(),
                                        ticket ? ticket : &local, &hit),
              0);
    return hit;
  }

  void checked(const std::string &text) {
    ConfigCheckTicket ticket;
    if (!lookup(text, &ticket)) config_check_cache_store(binary.c_str(), ticket);
  }

  std::string dir, binary;
};

TEST_F(ConfigCheckCacheTest, MissThenHitWithinABatch) {
  config_check_cache_batch_begin();
  ConfigCheckTicket ticket;
  EXPECT_FALSE(lookup("{\"a\":1}", &ticket));
  config_check_cache_store(binary.c_str(), ticket);
  EXPECT_TRUE(lookup("{\"a\":1}"));
  config_check_cache_batch_end(true);
  EXPECT_TRUE(lookup("{\"a\":1}"));
}

TEST_F(ConfigCheckCacheTest, BatchesKeepWhatTheLastSuccessfulApplyUsed) {
  config_check_cache_batch_begin();
  checked("one");
  checked("two");
  config_check_cache_batch_end(true);

  // A failed apply leaves the committed digests as they were.
  config_check_cache_batch_begin();
  checked("three");
  config_check_cache_batch_end(false);
  EXPECT_TRUE(lookup("one"));
  EXPECT_FALSE(lookup("three"));

  // A successful apply that used only "one" evicts "two"; nested batches
  // commit once, at the outermost end.
  config_check_cache_batch_begin();
  config_check_cache_batch_begin();
  EXPECT_TRUE(lookup("one"));
  config_check_cache_batch_end(true);
  config_check_cache_batch_end(true);
  EXPECT_TRUE(lookup("one"));
  EXPECT_FALSE(lookup("two"));

  // An invalidation keeps only what is stored after it.
  config_check_cache_batch_begin();
  config_check_cache_invalidate(CONFIG_CHECK_SINGBOX);
  checked("four");
  config_check_cache_batch_end(true);
  EXPECT_FALSE(lookup("one"));
  EXPECT_TRUE(lookup("four"));
}

TEST_F(ConfigCheckCacheTest, AChangedBinaryForgetsAndDropsStaleStores) {
  checked("kept");
  EXPECT_TRUE(lookup("kept"));
  ConfigCheckTicket ticket;
  EXPECT_FALSE(lookup("late", &ticket));
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(utimensat(AT_FDCWD, binary.c_str(), times, 0), 0);
  config_check_cache_store(binary.c_str(), ticket);
  EXPECT_FALSE(lookup("late")) << "the store was for the old binary";
  EXPECT_FALSE(lookup("kept"));
  // A missing binary is an error (a miss for the caller).
  ConfigCheckTicket none;
  bool hit = true;
  EXPECT_EQ(config_check_cache_lookup(CONFIG_CHECK_SINGBOX, (dir + "/missing").c_str(), "x", 1, &none, &hit), -1);
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(config_check_cache_lookup(CONFIG_CHECK_SINGBOX, binary.c_str(), "", 0, &none, &hit), -1);
  EXPECT_FALSE(none.valid);
  EXPECT_FALSE(hit);
}

TEST(DigestSet, HoldsAtMostTheLimit) {
  DigestSet set;
  ConfigCheckDigest d{};
  for (uint32_t i = 0; i <= CONFIG_CHECK_MAX_DIGESTS; ++i) {
    std::memcpy(d.data(), &i, sizeof i);
    config_check_digest_set_add(&set, d);
  }
  EXPECT_EQ(set.count, CONFIG_CHECK_MAX_DIGESTS);
  uint32_t last = CONFIG_CHECK_MAX_DIGESTS;
  std::memcpy(d.data(), &last, sizeof last);
  EXPECT_FALSE(config_check_digest_set_contains(&set, d));
  uint32_t first = 0;
  std::memcpy(d.data(), &first, sizeof first);
  EXPECT_TRUE(config_check_digest_set_contains(&set, d));
  config_check_digest_set_add(&set, d);
  EXPECT_EQ(set.count, CONFIG_CHECK_MAX_DIGESTS);
}

}  // namespace
