// The WARP AmneziaWG interface: the set-up against a local stand-in of the
// configuration generator, with the real UCI packages of a temporary tree
// and the ifup stand-in creating the tunnel's link in the test's own network
// namespace; the zone and forwarding as the fw4 stand-in renders them into
// `inet fw4` on the firewall restarts; the endpoint rules of the interface
// writer; the backup and restore of the interface's blocks; and the
// predicate the daemon asks.
#include "components/awg_warp.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "components/awg_cleanup.h"
#include "components/awg_managed_record.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "core/http_fallback.h"
#include "core/http_transport_state.h"
#include "core/uci_access.h"
#include "env_var_guard.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "platform/uci_parser.h"
#include "platform/uci_writer.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

constexpr const char *kMac = "02:4b:58:00:00:07";
constexpr const char *kLan = "config interface 'lan'\n\toption proto 'static'\n\toption device 'lo'\n\n";
constexpr const char *kOldWarp =
    "config interface 'awg10'\n\toption proto 'amneziawg'\n\toption private_key 'OLDKEY'\n\n"
    "config amneziawg_awg10\n\toption endpoint_host 'old.example'\n\toption endpoint_port '500'\n\n";

TEST(AwgWarpTest, ConfiguredOnlyAsAmneziaWgWithAPeerEndpoint) {
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  struct row {
    const char *what;
    const char *network;
    int configured;
  } rows[] = {
      {"interface and peer", "config interface 'awg10'\n\toption proto 'amneziawg'\n"
                             "config amneziawg_awg10\n\toption endpoint_host 'engage.example'\n", 1},
      {"peer without endpoint", "config interface 'awg10'\n\toption proto 'amneziawg'\n"
                                "config amneziawg_awg10\n\toption public_key 'k'\n", 0},
      {"other protocol", "config interface 'awg10'\n\toption proto 'wireguard'\n"
                         "config amneziawg_awg10\n\toption endpoint_host 'engage.example'\n", 0},
      {"peer of another interface", "config interface 'awg10'\n\toption proto 'amneziawg'\n"
                                    "config amneziawg_awg11\n\toption endpoint_host 'engage.example'\n", 0},
      {"no network package", nullptr, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.network)
      uci_temp_tree::write(tree.conf("network"), r.network);
    else
      std::remove(tree.conf("network").c_str());
    kx_uci_free_context();
    EXPECT_EQ(awg_warp_is_configured(), r.configured);
  }
  kx_uci_free_context();
}

TEST(AwgWarpTest, EndpointsSplitIntoHostAndPort) {
  struct row {
    const char *endpoint;
    int rc;
    const char *host, *port;
  } rows[] = {
      {"[2001:db8::1]:2408", 0, "2001:db8::1", "2408"},
      {"[2001:db8::1]", 0, "2001:db8::1", "500"},
      {"2001:db8::1", 0, "2001:db8::1", "500"},
      {"engage.example:2408", 0, "engage.example", "2408"},
      {"engage.example", 0, "engage.example", "500"},
      {"2001:db8::1:51820", -1, "", ""},  // an address, or one with a port?
      {"host:", -1, "", ""},
      {":2408", -1, "", ""},
      {"", -1, "", ""},
      {"[]:2408", -1, "", ""},
      {"[2001:db8::1", -1, "", ""},
      {"[2001:db8::1]x2408", -1, "", ""},
      {"[2001:db8::1]:", -1, "", ""},
      {"a:b:c", -1, "", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.endpoint);
    std::string host, port;
    ASSERT_EQ(awg_endpoint_split(r.endpoint, &host, &port), r.rc);
    if (r.rc != 0) continue;
    EXPECT_EQ(host, r.host);
    EXPECT_EQ(port, r.port);
  }
}

class AwgWarpSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    http_global_init();
    ASSERT_TRUE(http_test::set_device_mac(kMac));
    fixtures = http_test::temp_dir();
    server = http_test::start_fixture_server(fixtures);
    ASSERT_TRUE(server.ok());
    const std::string local = "http://127.0.0.1:" + std::to_string(server.port()) + "/maker";
    uci_temp_tree::write(tree.conf("kestrelix"), "config settings 'settings'\n\toption api_base '" + local +
                                                     "'\n\toption api_fallback_base '" + local + "'\n");
    uci_temp_tree::write(tree.conf("network"), std::string(kLan) + kOldWarp);
    uci_temp_tree::write(tree.conf("firewall"), "config zone\n\toption name 'lan'\n\tlist network 'lan'\n\n");
    mkdir((tree.root + "/etc/kestrelix").c_str(), 0700);
    mkdir((tree.root + "/tmp").c_str(), 0755);
    // The ifup stand-in reads this tree's network package and logs here.
    setenv("KX_IFUPDOWN_CONFDIR", tree.confdir.c_str(), 1);
    setenv("KX_IFUPDOWN_CALLS", (tree.root + "/ifupdown.calls").c_str(), 1);
    install_router_scripts();
    env.emplace(tree.root, env_time::instant_sleep);
    kx_uci_free_context();
    http_transport_set_state(HTTP_TRANSPORT_DIRECT_PRIMARY);
    log_capture_start();
    params.internet_detector = false;
    params.ping_check = false;
  }
  void TearDown() override {
    log_capture_stop();
    http_transport_set_state(HTTP_TRANSPORT_UNKNOWN);
    kx_uci_free_context();
    env.reset();
    umount2("/etc/init.d", MNT_DETACH);
    umount2("/etc/config", MNT_DETACH);
  }
  // The firewall is restarted through the platform's `service`, which reads
  // /etc/init.d and hands the script no environment of ours: in this test's
  // mount namespace /etc/config is the tree's and /etc/init.d holds the
  // firewall and network stand-ins.
  void install_router_scripts() {
    ASSERT_EQ(mount(tree.confdir.c_str(), "/etc/config", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount("kx-initd", "/etc/init.d", "tmpfs", 0, "mode=0755"), 0);
    ASSERT_EQ(net_test::sh("cp " KX_SOURCE_DIR "/tests/doubles/init.d/firewall " KX_SOURCE_DIR
                           "/tests/doubles/init.d/network /etc/init.d/"),
              0);
  }
  static std::string fw4() { return net_test::sh_out("nft list table inet fw4 2>&1"); }
  std::string get(const char *package, const char *section, const char *option) {
    kx_uci_free_context();
    std::string value;
    kx_uci_get(package, section, option, value);
    return value;
  }
  int sections(const char *package, const char *type) {
    kx_uci_free_context();
    return kx_uci_foreach_section(package, type, nullptr, nullptr);
  }

  env_var_guard ifupdown_env{"KX_IFUPDOWN_CONFDIR", "KX_IFUPDOWN_CALLS"};
  uci_temp_tree tree;
  std::optional<env_fake_scope> env;
  std::string fixtures;
  http_test::peer server;
  awg_warp_params params = awg_warp_defaults();
};

TEST_F(AwgWarpSetupTest, TheGeneratedConfigurationBecomesAwg10WithItsZoneAndNoSecretInTheLog) {
  awg_warp_result result;
  ASSERT_EQ(awg_configure_warp(params, &result), AWG_WARP_OK) << result.message;
  EXPECT_EQ(result.code, AWG_WARP_OK);
  EXPECT_EQ(result.message, "AmneziaWG WARP configured successfully on interface awg10");
  EXPECT_EQ(result.endpoint, "192.0.2.10:2408");

  const std::string key = get("network", "awg10", "private_key");
  EXPECT_EQ(key.size(), 44u);
  EXPECT_NE(key, "OLDKEY");
  EXPECT_EQ(get("network", "awg10", "proto"), "amneziawg");
  EXPECT_EQ(get("network", "awg10", "awg_jc"), "4");
  EXPECT_EQ(get("network", "awg10", "awg_s3"), "0");
  EXPECT_EQ(get("network", "awg10", "nohostroute"), "1");
  EXPECT_EQ(sections("network", "amneziawg_awg10"), 1);
  EXPECT_EQ(get("network", "@amneziawg_awg10[0]", "endpoint_host"), "192.0.2.10");
  EXPECT_EQ(get("network", "@amneziawg_awg10[0]", "endpoint_port"), "2408");
  EXPECT_EQ(get("network", "@amneziawg_awg10[0]", "persistent_keepalive"), "25");
  EXPECT_EQ(get("network", "@amneziawg_awg10[0]", "public_key").size(), 44u);
  EXPECT_EQ(get("network", "lan", "proto"), "static");
  EXPECT_EQ(awg_warp_is_configured(), 1);

  EXPECT_EQ(get("firewall", "@zone[1]", "name"), "awg");
  EXPECT_EQ(get("firewall", "@zone[1]", "network"), "awg10");
  EXPECT_EQ(get("firewall", "@forwarding[0]", "src"), "lan");
  EXPECT_EQ(get("firewall", "@forwarding[0]", "dest"), "awg");
  EXPECT_NE(if_nametoindex("awg10"), 0u) << "ifup did not create the tunnel link";
  // The firewall restart rendered the zone and the forwarding from lan.
  std::string table = fw4();
  EXPECT_NE(table.find("chain forward_awg"), std::string::npos) << table;
  EXPECT_NE(table.find("iifname \"awg10\" jump forward_awg"), std::string::npos) << table;
  EXPECT_NE(table.find("oifname \"awg10\" accept comment \"forwarding lan->awg\""), std::string::npos) << table;

  // The request carried the router's identity on the generator's path.
  EXPECT_EQ(server.count("path", "/maker/v2/warp/generate?mac="), 1);
  for (const std::string &line : logged_lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;

  // Again: one peer, one zone and one forwarding, the interface's new keys.
  ASSERT_EQ(awg_configure_warp(params, &result), AWG_WARP_OK) << result.message;
  EXPECT_NE(get("network", "awg10", "private_key"), key);
  EXPECT_EQ(sections("network", "amneziawg_awg10"), 1);
  EXPECT_EQ(sections("firewall", "zone"), 2);
  EXPECT_EQ(sections("firewall", "forwarding"), 1);

  // Once the interface is gone, the zone and forwarding made for it go too;
  // the owner's lan zone stays.
  kx_uci_free_context();
  ASSERT_EQ(kx_uci_delete("network", "awg10", nullptr), 0);
  ASSERT_EQ(network_delete_sections_of_type("amneziawg_awg10"), 1);
  ASSERT_EQ(kx_uci_commit("network"), 0);
  ASSERT_EQ(system("/etc/init.d/network reload 2>/dev/null"), 0);
  EXPECT_EQ(if_nametoindex("awg10"), 0u) << "the network reload left the deleted tunnel's link";
  ASSERT_EQ(awg_cleanup_deleted_interfaces(), 0);
  EXPECT_EQ(sections("firewall", "zone"), 1);
  EXPECT_EQ(get("firewall", "@zone[0]", "name"), "lan");
  EXPECT_EQ(sections("firewall", "forwarding"), 0);
  table = fw4();
  EXPECT_EQ(table.find("forward_awg"), std::string::npos) << table;
  EXPECT_EQ(table.find("forwarding lan->awg"), std::string::npos) << table;
  EXPECT_NE(table.find("chain forward_lan"), std::string::npos) << table;
}

TEST_F(AwgWarpSetupTest, ForwardingsNamedAfterTheZoneAreSettledToOneCorrectRule) {
  uci_temp_tree::write(tree.conf("firewall"),
                       "config zone\n\toption name 'lan'\n\tlist network 'lan'\n\n"
                       "config zone 'owners'\n\toption name 'awg'\n\tlist network 'guest'\n\toption family 'ipv4'\n\n"
                       "config forwarding 'wrong'\n\toption name 'awg'\n\toption src 'wan'\n\toption dest 'awg'\n\n"
                       "config forwarding 'first'\n\toption name 'awg'\n\toption src 'lan'\n\toption dest 'awg'\n"
                       "\toption family 'ipv4'\n\n"
                       "config forwarding 'second'\n\toption name 'awg'\n\toption src 'lan'\n\toption dest 'awg'\n\n");
  kx_uci_free_context();
  awg_warp_result result;
  ASSERT_EQ(awg_configure_warp(params, &result), AWG_WARP_OK) << result.message;
  EXPECT_EQ(sections("firewall", "forwarding"), 1);
  EXPECT_EQ(get("firewall", "first", "src"), "lan");
  EXPECT_EQ(get("firewall", "first", "family"), "");
  EXPECT_EQ(sections("firewall", "zone"), 2);
  std::vector<std::string> networks;
  kx_uci_get_list("firewall", "owners", "network", networks);
  EXPECT_EQ(networks, (std::vector<std::string>{"guest", "awg10"}));
  EXPECT_EQ(get("firewall", "owners", "family"), "");
  // The owner's zone is not ours to remove later.
  EXPECT_EQ(awg_managed_record_holds(awg_managed_kind::firewall_zone, "owners"), 0);
}

TEST_F(AwgWarpSetupTest, AFailureGivesACodeAndAMessageAndPutsTheOldInterfaceBack) {
  struct row {
    const char *what;
    std::string body;
    int status;
    const char *message;
  } rows[] = {
      {"refused", "forbidden", 403, "Failed to generate WARP config: Authentication failed"},
      {"server error text", "{\"status\": \"error\", \"error\": \"quota exceeded\"}", 200,
       "Failed to generate WARP config: Error"},
      {"unparsable config", "{\"status\": \"success\", \"config\": \"[Interface]\\nPrivateKey\\n\"}", 200,
       "Failed to generate WARP config: Error"},
      {"missing page", "gone", 404, "Failed to generate WARP config: HTTP request failed"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    http_test::fixture_answer answer;
    answer.status = r.status;
    ASSERT_TRUE(http_test::write_fixture(fixtures, "warp", r.body, answer));
    awg_warp_result result;
    EXPECT_EQ(awg_configure_warp(params, &result), AWG_WARP_FETCH_FAILED);
    EXPECT_EQ(result.code, AWG_WARP_FETCH_FAILED);
    EXPECT_EQ(result.message, r.message);
    EXPECT_EQ(get("network", "awg10", "private_key"), "OLDKEY");
    EXPECT_EQ(get("network", "@amneziawg_awg10[0]", "endpoint_host"), "old.example");
    EXPECT_EQ(get("network", "lan", "proto"), "static");
  }
  EXPECT_TRUE(logged("Server returned error: quota exceeded"));
  // A 403 from the service itself is final, a 404 is not worth a retry.
  EXPECT_EQ(server.count("path", "/warp/generate?"), 4);

  // An endpoint the writer cannot use fails with its own code and a message.
  ASSERT_TRUE(http_test::write_fixture(
      fixtures, "warp",
      "{\"status\": \"success\", \"config\": \"[Interface]\\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="
      "\\nAddress = 172.16.0.2/32\\n[Peer]\\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\\n"
      "Endpoint = 2001:db8::1:2408\\n\"}"));
  awg_warp_result result;
  EXPECT_EQ(awg_configure_warp(params, &result), AWG_WARP_BAD_ARGUMENTS);
  EXPECT_EQ(result.code, AWG_WARP_BAD_ARGUMENTS);
  EXPECT_EQ(result.message, "Failed to configure interface awg10");
  EXPECT_EQ(get("network", "awg10", "private_key"), "OLDKEY");
}

TEST_F(AwgWarpSetupTest, AFailedPingKeepsTheNewInterface) {
  params.ping_check = true;
  params.ping_target = "192.0.2.99";  // nothing answers behind the stand-in's link
  awg_warp_result result;
  EXPECT_EQ(awg_configure_warp(params, &result), AWG_WARP_PING_FAILED);
  EXPECT_EQ(result.message, "Connectivity test failed");
  EXPECT_EQ(result.endpoint, "192.0.2.10:2408");
  EXPECT_NE(get("network", "awg10", "private_key"), "OLDKEY");
  EXPECT_TRUE(logged("Ping to 192.0.2.99 failed"));
}

// The file as the platform's uci writes it (what any commit of it leaves).
std::string as_uci_writes(const std::string &text) {
  uci_package pkg;
  std::string out;
  EXPECT_EQ(uci_parse_package_text(text, pkg, true, nullptr, nullptr), UCI_OK) << text;
  EXPECT_EQ(uci_write_package(pkg, out), UCI_OK);
  return out;
}

// The backup, a configuration of awg10 (its interface rewritten, its peers
// replaced) and the restore, over network files of several shapes: the
// owner's file comes back as it was, byte for byte when it is in uci's own
// form; in every case each section at its place with every option, list
// item and byte of its values. A file that does not load is refused and
// left as it is.
TEST(AwgWarpTest, BackupConfigureRestoreGivesTheOwnersFileBack) {
  static const char kNulOption[] = "\toption note 'a\0b'\n";
  const std::string lan = "\nconfig interface 'lan'\n\toption proto 'static'\n\tlist ipaddr '192.168.1.1/24'\n";
  const std::string wan = "\nconfig interface 'wan'\n\toption proto 'dhcp'\n";
  const std::string awg10 =
      "\nconfig interface 'awg10'\n\toption proto 'amneziawg'\n\toption private_key 'OLDKEY'\n"
      "\tlist addresses '172.16.0.2/32'\n\tlist addresses 'fd00::2/128'\n\toption mtu '1280'\n";
  const std::string peer = "\nconfig amneziawg_awg10\n\toption endpoint_host 'old.example'\n"
                           "\tlist allowed_ips '0.0.0.0/0'\n";
  const struct {
    const char *shape;
    std::string file;
    bool loads = true;
  } rows[] = {
      {"interface and peer between the owner's sections", lan + awg10 + peer + wan + "\n"},
      {"a named peer apart from its interface", awg10 + lan +
                                                    "\nconfig amneziawg_awg10 'warp_peer'\n\toption public_key 'P'\n" +
                                                    wan + peer + "\n"},
      {"no awg10 at all", lan + wan + "\n"},
      {"an unquoted name and blank lines inside the section",
       "config interface lan\n\toption proto 'static'\n\nconfig interface awg10\n\toption proto 'amneziawg'\n\n"
       "\toption private_key 'OLDKEY'\n\n\tlist addresses '172.16.0.2/32'\n\n\toption mtu '1280'\n\n"
       "config interface wan\n\toption proto 'dhcp'\n"},
      {"values of every kind of byte",
       lan + "\nconfig interface 'awg10'\n\toption proto 'amneziawg'\n\toption private_key 'a#b;c\"d\\\\e'\\''f'\n"
             "\toption awg_i1 '<b 0x01>\tline one\nline two \xd0\xb6'\n\tlist addresses ' spaced '\n" +
           wan + "\n"},
      {"a NUL byte in the file", lan + awg10 + std::string(kNulOption, sizeof kNulOption - 1) + wan, false},
  };
  wg_config config;
  config.private_key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  config.public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  config.address = "10.9.9.9/32";
  config.endpoint = "192.0.2.10:2408";
  for (const auto &r : rows) {
    SCOPED_TRACE(r.shape);
    uci_temp_tree tree;
    env_fake_scope env(tree.root);
    uci_temp_tree::write(tree.conf("network"), r.file);
    kx_uci_free_context();
    std::string proto;
    EXPECT_EQ(kx_uci_get("network", "lan", "proto", proto), r.loads ? 0 : -1);

    awg_network_saved saved;
    EXPECT_EQ(awg_network_backup(&saved), r.loads ? 0 : -1);
    EXPECT_EQ(awg_configure_interface("awg10", config), r.loads ? AWG_WARP_OK : AWG_WARP_COMMIT_FAILED);
    if (r.loads) {
      EXPECT_NE(uci_temp_tree::read(tree.conf("network")).find("'10.9.9.9/32'"), std::string::npos);
      EXPECT_EQ(uci_temp_tree::read(tree.conf("network")).find("OLDKEY"), std::string::npos);
    }
    EXPECT_EQ(awg_network_restore(saved), 0);
    EXPECT_EQ(uci_temp_tree::read(tree.conf("network")), r.loads ? as_uci_writes(r.file) : r.file);
    if (r.file.find("\n\n\t") == std::string::npos && r.loads) {
      EXPECT_EQ(as_uci_writes(r.file), r.file) << "the row is in uci's own form";
    }
    kx_uci_free_context();
  }
}

}  // namespace
