// A Premium link from its resolution to a running interface, against the
// compiled importer stand-in at its fixed path, the `ifup` stand-in and real
// UCI packages in a private tree and network namespace: the interface, its
// peer and zone, the owner-only state with the normalised expiry, and the
// source reaching the importer on its standard input only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "components/amnezia_premium.h"
#include "core/environment.h"
#include "core/uci_access.h"
#include "platform/json_ptr.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/uci_test_fixture.h"

namespace fs = std::filesystem;
using namespace net_test;

namespace {

const std::string kSource = "vpn://cHJlbWl1bS1zb3VyY2U";
const std::string kConfig =
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.9.0.2/32\nJc = 4\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = premium.example:51820\n";

class PremiumImport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enter_private_netns());
    uci_temp_tree::write(tree.conf("network"), "config interface 'lan'\n\toption proto 'static'\n");
    uci_temp_tree::write(tree.conf("firewall"), "config zone\n\toption name 'lan'\n\tlist network 'lan'\n");
    fs::create_directories(tree.root + "/usr/bin");
    fs::create_directories(service);
    mkdir((tree.root + "/etc/kestrelix").c_str(), 0700);
    fs::copy_file(std::string(KX_DOUBLES_BIN_DIR) + "/premium/amnezia-premium-importer",
                  tree.root + "/usr/bin/amnezia-premium-importer");
    // The service's answers, and the ifup stand-in's configuration and call
    // log, stay in this test's tree.
    setenv("KX_PREMIUM_SERVICE_DIR", service.c_str(), 1);
    setenv("KX_IFUPDOWN_CONFDIR", (tree.root + "/etc/config").c_str(), 1);
    setenv("KX_IFUPDOWN_CALLS", (tree.root + "/ifupdown.calls").c_str(), 1);
    env.emplace(tree.root, env_time::instant_sleep);
    kx_uci_free_context();
  }
  void TearDown() override {
    kx_uci_free_context();
    env.reset();
    for (const char *name : {"KX_PREMIUM_SERVICE_DIR", "KX_IFUPDOWN_CONFDIR", "KX_IFUPDOWN_CALLS"}) unsetenv(name);
  }
  int fetch(const std::string &source, int mode) {
    error.clear();
    return amnezia_premium_fetch(source, "de", nullptr, mode, nullptr, &config, &expires, &meta, &error, &retry);
  }

  uci_temp_tree tree;
  std::string service = tree.root + "/service";
  std::optional<env_fake_scope> env;
  std::string config, expires, error;
  amnezia_premium_meta meta;
  bool retry = false;
};

TEST_F(PremiumImport, ALinkResolvedByTheImporterBecomesARunningInterface) {
  uci_temp_tree::write(service + "/config", kConfig);
  uci_temp_tree::write(service + "/expires_at", "2031-05-06T07:08:09.25Z\n");
  ASSERT_EQ(fetch(kSource, AMNEZIA_PREMIUM_RESOLVE), 0) << error;
  EXPECT_EQ(config, kConfig);
  EXPECT_EQ(expires, "2031-05-06T07:08:09Z");
  ASSERT_EQ(amnezia_premium_import("pm0", kSource, config, expires, meta, &error), 0) << error;

  const std::string network = uci_temp_tree::read(tree.conf("network"));
  EXPECT_NE(network.find("config interface 'pm0'"), std::string::npos) << network;
  EXPECT_NE(network.find("option proto 'amneziawg'"), std::string::npos) << network;
  EXPECT_NE(network.find("option endpoint_host 'premium.example'"), std::string::npos) << network;
  EXPECT_NE(uci_temp_tree::read(tree.conf("firewall")).find("option dest 'pm0'"), std::string::npos);
  EXPECT_EQ(sh("ip link show pm0 | grep -q ',UP'"), 0) << sh_out("ip link show");

  // The state keeps the source owner-only, with the expiry and the country.
  int64_t expiry = 0;
  EXPECT_EQ(amnezia_premium_get_expiry("pm0", &expiry), 1);
  EXPECT_EQ(expiry, 1935817689);
  std::string stored;
  EXPECT_EQ(amnezia_premium_get_source("pm0", &stored), 0);
  EXPECT_EQ(stored, kSource);
  amnezia_premium_meta saved;
  ASSERT_EQ(amnezia_premium_meta_load("pm0", &saved), 0);
  EXPECT_EQ(saved.server_country_code.value_or(""), "de");
  for (const auto &entry : fs::directory_iterator(tree.root + "/etc/kestrelix/amnezia-premium")) {
    struct stat st {};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path();
  }
  // What the importer was given: the mode and country, and the source on
  // its standard input.
  EXPECT_EQ(uci_temp_tree::read(service + "/requests"), "resolve de\n");
  EXPECT_EQ(uci_temp_tree::read(service + "/sources"), kSource + "\n");
}

TEST_F(PremiumImport, TheImportersOutcomesReachTheCaller) {
  EXPECT_EQ(fetch(kSource, AMNEZIA_PREMIUM_REFRESH), -1);  // no answer from the service yet
  EXPECT_EQ(error, "Failed to connect to the Amnezia Premium service");
  EXPECT_TRUE(retry);
  uci_temp_tree::write(service + "/config", kConfig);
  uci_temp_tree::write(service + "/config.refresh", "[Interface]\nPrivateKey = refreshed\n");
  ASSERT_EQ(fetch(kSource, AMNEZIA_PREMIUM_REFRESH), 0) << error;
  EXPECT_EQ(config, "[Interface]\nPrivateKey = refreshed\n");
  EXPECT_TRUE(expires.empty());
  EXPECT_EQ(fetch("vpn://not base64!", AMNEZIA_PREMIUM_RESOLVE), -1);
  EXPECT_EQ(error, "Invalid Amnezia Premium link");
  EXPECT_EQ(fetch("https://example.org/plain", AMNEZIA_PREMIUM_RESOLVE), 1);  // not a Premium link
}

}  // namespace
