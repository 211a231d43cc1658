// Board identity from its files and from `ubus call system board` (the test
// broker serving a fixture `system` object), and the device identifier from
// real links in a private network namespace.
#include "core/device_identity.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "net_test_env.h"
#include "platform/ubus_test_util.h"

using namespace net_test;

namespace {

class DeviceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.path.empty());
    ASSERT_EQ(sh("mkdir -p '" + root.path + "/proc/device-tree' '" + root.path + "/tmp/sysinfo' '" + root.path +
                 "/bin' '" + root.path + "/fixtures'"),
              0);
    // `ubus` on PATH talks to this test's own broker.
    std::string wrapper = root.path + "/bin/ubus";
    std::ofstream(wrapper) << "#!/bin/sh\nexec '" << ubus_test_double("ubus") << "' -s '" << broker.sock
                           << "' \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
    saved_path = getenv("PATH");
    setenv("PATH", (root.path + "/bin:" + ubus_test_double("") + ":" + saved_path).c_str(), 1);
  }
  void TearDown() override {
    if (fixtures_pid > 0) {
      kill(fixtures_pid, SIGKILL);
      waitpid(fixtures_pid, nullptr, 0);
    }
    setenv("PATH", saved_path.c_str(), 1);
  }
  void put(const std::string &path, const std::string &content) { std::ofstream(root.path + path) << content; }
  // Starts the broker and serves `system` with the given board reply.
  void serve_board(const std::string &board_json) {
    put("/fixtures/system.json", "{\"board\": " + board_json + "}");
    ASSERT_TRUE(broker.start());
    std::string ready = root.path + "/fixtures.out";
    fixtures_pid = ubus_test_spawn({ubus_test_double("ubus_fixtures"), "-s", broker.sock, root.path + "/fixtures"}, ready);
    ASSERT_GT(fixtures_pid, 0);
    for (int i = 0; i < 250; ++i) {
      std::ifstream in(ready);
      std::string word;
      if (in >> word && word == "ready") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "fixture objects not published";
  }

  ubus_test_tmpdir root;
  env_fake_scope env{root.path}; // the board's files live under root
  ubus_test_broker broker;
  pid_t fixtures_pid = -1;
  std::string saved_path;
};

const char kBoard[] = R"({"kernel": "6.6.110", "hostname": "OpenWrt", "system": "MediaTek MT7621 ver:1 eco:3",
  "model": "Example AX1800", "board_name": "example,ax1800", "rootfs_type": "squashfs",
  "release": {"distribution": "OpenWrt", "version": "24.10.4", "model": "not this one"}})";

TEST_F(DeviceIdentityTest, ModelFromTheFirstSourceThatReads) {
  serve_board(kBoard);
  char out[64];
  put("/proc/device-tree/model", std::string("Device Tree Model\0", 18));
  put("/tmp/sysinfo/model", "Sysinfo Model\n");
  ASSERT_TRUE(device_board_model(out, sizeof out));
  EXPECT_STREQ(out, "Device Tree Model");

  ASSERT_EQ(remove((root.path + "/proc/device-tree/model").c_str()), 0);
  ASSERT_TRUE(device_board_model(out, sizeof out));
  EXPECT_STREQ(out, "Sysinfo Model");

  // Neither file: the bus call's top-level "model".
  ASSERT_EQ(remove((root.path + "/tmp/sysinfo/model").c_str()), 0);
  ASSERT_TRUE(device_board_model(out, sizeof out));
  EXPECT_STREQ(out, "Example AX1800");

  char small[8];
  ASSERT_TRUE(device_board_model(small, sizeof small));
  EXPECT_STREQ(small, "Example");
}

TEST_F(DeviceIdentityTest, BoardNameFromSysinfoOrTheBus) {
  serve_board(kBoard);
  char out[64];
  put("/tmp/sysinfo/board_name", "sysinfo,board\n");
  ASSERT_TRUE(device_board_name(out, sizeof out));
  EXPECT_STREQ(out, "sysinfo,board");
  ASSERT_EQ(remove((root.path + "/tmp/sysinfo/board_name").c_str()), 0);
  ASSERT_TRUE(device_board_name(out, sizeof out));
  EXPECT_STREQ(out, "example,ax1800");
}

TEST_F(DeviceIdentityTest, BoardWithoutModelOrNameOnTheBus) {
  serve_board(R"({"kernel": "6.6.110", "hostname": "OpenWrt", "rootfs_type": "squashfs"})");
  char out[64] = "junk";
  EXPECT_FALSE(device_board_model(out, sizeof out));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(device_board_name(out, sizeof out));
  // An empty sysinfo file is no model either.
  put("/tmp/sysinfo/model", "");
  EXPECT_FALSE(device_board_model(out, sizeof out));
}

TEST_F(DeviceIdentityTest, NoBusNoIdentity) {
  char out[64];
  EXPECT_FALSE(device_board_model(out, sizeof out)); // the broker was never started
  EXPECT_FALSE(device_board_name(out, sizeof out));
}

std::string mac_of(const std::string &name) {
  std::istringstream brief(sh_out("ip -br link show dev " + name));
  std::string n, state, mac;
  brief >> n >> state >> mac;
  return mac;
}

TEST(DeviceMacTest, FirstOfTheKnownInterfaces) {
  ASSERT_TRUE(enter_private_netns());
  char out[32];
  EXPECT_FALSE(device_mac(out, sizeof out)); // only loopback here

  ASSERT_EQ(sh("ip link add eth1 type veth peer name " + unique_name("kxp")), 0);
  ASSERT_TRUE(device_mac(out, sizeof out));
  EXPECT_EQ(std::string(out), mac_of("eth1"));

  ASSERT_EQ(sh("ip link add eth0 type veth peer name " + unique_name("kxp")), 0);
  ASSERT_TRUE(device_mac(out, 18));
  EXPECT_EQ(std::string(out), mac_of("eth0"));

  ASSERT_EQ(sh("ip link add br-lan type veth peer name " + unique_name("kxp")), 0);
  ASSERT_EQ(sh("ip link set br-lan address 02:AB:cd:00:11:22"), 0);
  ASSERT_TRUE(device_mac(out, sizeof out));
  EXPECT_STREQ(out, "02:ab:cd:00:11:22");
}

} // namespace
