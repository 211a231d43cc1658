// The config apply lock as the owner of a piece of work's reads: a list
// file read while the lock is held is read once for the whole work, nested
// takes included, and nothing of it stays once the outermost take is
// released.
#include "apply/config_apply_lock.h"

#include <gtest/gtest.h>

#include <fstream>

#include "firewall/nft_list_ranges.h"
#include "http_test_env.h"

namespace {

TEST(ConfigApplyLock, AWorksReadsLiveUntilItsOutermostRelease) {
  const std::string path = http_test::temp_dir() + "/nets.json";
  std::ofstream(path) << R"({"rules":[{"ip_cidr":["192.0.2.0/24"]}]})";
  std::weak_ptr<const nft_list_ranges> read;
  {
    config_apply_guard work;
    nft_list_ranges_ptr first = nft_list_ranges_read(path, nft_list_source::rule_set);
    ASSERT_TRUE(first->ok());
    read = first;
    {
      config_apply_guard nested;
    }
    EXPECT_EQ(nft_list_ranges_read(path, nft_list_source::rule_set), first);
  }
  EXPECT_TRUE(read.expired());
}

}  // namespace
