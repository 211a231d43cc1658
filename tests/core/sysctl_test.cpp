// Kernel parameters: dotted keys to /proc/sys paths, in-place writes into an
// existing parameter file, and the route_localnet baseline.
#include "core/sysctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "log_capture.h"

namespace fs = std::filesystem;

namespace {

class SysctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sysctl_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/proc/sys/net/ipv4/conf/all");
  }
  void TearDown() override {
    env_.reset();
    fs::remove_all(root_);
  }
  // The parameters of the tests live under <root_>/proc/sys.
  void use_tree() {
    env_.emplace(root_);
  }
  void put(const std::string &rel, const std::string &text) {
    std::ofstream(root_ + "/proc/sys/" + rel, std::ios::binary | std::ios::trunc) << text;
  }

  std::string root_;
  std::optional<env_fake_scope> env_;
};

TEST_F(SysctlTest, KeyToPath) {
  std::string path;
  ASSERT_EQ(sysctl_key_to_path("net.ipv4.conf.all.route_localnet", &path), 0);
  EXPECT_EQ(path, "/proc/sys/net/ipv4/conf/all/route_localnet");
  ASSERT_EQ(sysctl_key_to_path("net.ipv4.conf.br-lan.rp_filter", &path), 0);
  EXPECT_EQ(path, "/proc/sys/net/ipv4/conf/br-lan/rp_filter");

  // Keys that could name some other file are refused.
  for (const char *bad : {"", "net/ipv4/ip_forward", "net.ipv4 .x", "x;rm -rf /", "net.ipv4.$(id)", "a\nb"}) {
    path = "stale";
    EXPECT_EQ(sysctl_key_to_path(bad, &path), -1) << bad;
    EXPECT_EQ(path, "");
  }
  EXPECT_EQ(sysctl_key_to_path(nullptr, &path), -1);
  EXPECT_EQ(sysctl_key_to_path("net.x", nullptr), -1);
  // ".." turns into "//", never into a parent directory.
  ASSERT_EQ(sysctl_key_to_path("..etc..shadow", &path), 0);
  EXPECT_EQ(path, "/proc/sys///etc//shadow");

  // The whole path stays within 255 characters.
  std::string key(255 - std::string("/proc/sys/").size(), 'k');
  ASSERT_EQ(sysctl_key_to_path(key.c_str(), &path), 0);
  EXPECT_EQ(path.size(), 255u);
  key += "k";
  EXPECT_EQ(sysctl_key_to_path(key.c_str(), &path), -1);
}

TEST_F(SysctlTest, WriteGoesIntoTheExistingParameterOnly) {
  use_tree();
  put("net/ipv4/conf/all/route_localnet", "0\n");
  EXPECT_EQ(sysctl_write("net.ipv4.conf.all.route_localnet", "1"), 0);
  EXPECT_EQ(slurp(root_ + "/proc/sys/net/ipv4/conf/all/route_localnet"), "1\n"); // in place, not truncated

  EXPECT_EQ(sysctl_write("net.ipv4.conf.all.route_localnet", ""), -1);
  EXPECT_EQ(sysctl_write("net.ipv4.conf.all.route_localnet", nullptr), -1);
  EXPECT_EQ(sysctl_write(nullptr, "1"), -1);
  EXPECT_EQ(sysctl_write("net.ipv4.conf.all.nonexistent", "1"), -1);
  EXPECT_FALSE(fs::exists(root_ + "/proc/sys/net/ipv4/conf/all/nonexistent")); // never created
  EXPECT_EQ(sysctl_write("net/ipv4/conf/all/route_localnet", "1"), -1);
}

TEST_F(SysctlTest, RouteLocalnetBaseline) {
  use_tree();
  struct {
    const char *content;
    int result;
    const char *baseline;
  } cases[] = {
      {"0\n", 0, "0"},
      {"1 \t\r\n", 0, "1"},
      {"1\nsecond line\n", 0, "1"},
      {"12345678901234567890\n", 0, "123456789012345"}, // 15 characters kept
      {"", -1, ""},
  };
  for (const auto &c : cases) {
    put("net/ipv4/conf/all/route_localnet", c.content);
    std::string baseline = "stale";
    EXPECT_EQ(route_localnet_read_baseline(&baseline), c.result) << c.content;
    EXPECT_EQ(baseline, c.baseline) << c.content;
    char buf[16] = "stale";
    EXPECT_EQ(route_localnet_read_baseline(buf, sizeof buf), c.result) << c.content;
    EXPECT_STREQ(buf, c.baseline) << c.content;
  }
  fs::remove(root_ + "/proc/sys/net/ipv4/conf/all/route_localnet");
  std::string baseline;
  EXPECT_EQ(route_localnet_read_baseline(&baseline), -1);
}

} // namespace
