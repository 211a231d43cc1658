// Importing tunnels into real UCI packages in a temporary tree, with stand-in
// ifup/ifdown programs that create the interface in the test's own network
// namespace: what network and firewall hold afterwards, what a refused text
// leaves untouched, what the fw4 stand-in renders of the zone, and the
// endpoint rules.
#include "components/wg_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "components/awg_managed_record.h"
#include "core/environment.h"
#include "core/uci_access.h"
#include "tests/core/net_test_env.h"
#include "tests/daemon/daemon_sandbox.h"
#include "tests/platform/uci_test_fixture.h"

using namespace net_test;

namespace {

const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

std::string tunnel_text(const std::string &extra_interface = "", const std::string &extra_peer = "") {
  return "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.8.0.2/32, fd00::2/128\nDNS = 1.1.1.1\nMTU = 1420\n" +
         extra_interface + "[Peer]\nPublicKey = " + kPub + "\nEndpoint = vpn.example:51820\n" + extra_peer;
}

class WgImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enter_private_netns());
    uci_temp_tree::write(tree.conf("network"),
                         "config interface 'lan'\n\toption proto 'static'\n"
                         "config interface 'wan'\n\toption proto 'dhcp'\n");
    uci_temp_tree::write(tree.conf("firewall"), "config zone\n\toption name 'lan'\n\tlist network 'lan'\n");
    mkdir((tree.root + "/etc/kestrelix").c_str(), 0700);
    env.emplace(tree.root, env_time::frozen);
    // ifup creates a link for the tunnel (a veth pair: this kernel may have
    // neither wireguard nor dummy links) the way netifd would bring it up;
    // both programs log their calls.
    program("ifup", "ip link add \"$1\" type veth peer name \"$1p\" 2>/dev/null; ip link set \"$1p\" up && "
                    "ip link set \"$1\" up");
    program("ifdown", "ip link set \"$1\" down 2>/dev/null; true");
    kx_uci_free_context();
  }
  void TearDown() override {
    kx_uci_free_context();
    env.reset();
    if (!saved_path.empty()) setenv("PATH", saved_path.c_str(), 1);
  }
  void program(const std::string &name, const std::string &body) {
    std::string path = tree.root + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << tree.root << "/calls'\n" << body << "\n";
    chmod(path.c_str(), 0755);
    if (saved_path.empty()) {
      saved_path = getenv("PATH");
      setenv("PATH", (tree.root + ":" + saved_path).c_str(), 1);
    }
  }
  std::string calls() const { return sh_out("cat '" + tree.root + "/calls' 2>/dev/null"); }
  std::string get(const char *package, const char *section, const char *option) {
    kx_uci_free_context();
    std::string value;
    kx_uci_get(package, section, option, value);
    return value;
  }
  std::string list(const char *package, const char *section, const char *option) {
    kx_uci_free_context();
    std::vector<std::string> values;
    kx_uci_get_list(package, section, option, values);
    std::string joined;
    for (const std::string &v : values) joined += (joined.empty() ? "" : " ") + v;
    return joined;
  }

  uci_temp_tree tree;
  std::optional<env_fake_scope> env;
  std::string saved_path;
  log_capture logs;
};

TEST_F(WgImportTest, AnAmneziaWgTextBecomesAnInterfaceWithZoneAndForwarding) {
  std::string error;
  ASSERT_EQ(wg_import_interface("awg5", "amneziawg",
                                tunnel_text("Jc = 4\nH1 = 5-3\nI1 = <b 0x01>\n", "PersistentKeepalive = 10-20\n"),
                                &error),
            WG_IMPORT_OK)
      << error;
  EXPECT_EQ(get("network", "awg5", "proto"), "amneziawg");
  EXPECT_EQ(list("network", "awg5", "addresses"), "10.8.0.2/32 fd00::2/128");
  EXPECT_EQ(get("network", "awg5", "mtu"), "1280");
  EXPECT_EQ(get("network", "awg5", "awg_jc"), "4");
  EXPECT_EQ(get("network", "awg5", "awg_h1"), "5-3");
  EXPECT_EQ(get("network", "awg5", "awg_s3"), "0");  // always written
  EXPECT_EQ(get("network", "awg5_peer", nullptr), "amneziawg_awg5");
  EXPECT_EQ(get("network", "awg5_peer", "endpoint_host"), "vpn.example");
  EXPECT_EQ(get("network", "awg5_peer", "endpoint_port"), "51820");
  EXPECT_EQ(get("network", "awg5_peer", "persistent_keepalive"), "10-20");
  EXPECT_EQ(list("network", "awg5_peer", "allowed_ips"), "0.0.0.0/0 ::/0");
  std::string firewall = uci_temp_tree::read(tree.conf("firewall"));
  EXPECT_NE(firewall.find("option name 'awg5'"), std::string::npos) << firewall;
  EXPECT_NE(firewall.find("option dest 'awg5'"), std::string::npos) << firewall;
  EXPECT_EQ(sh("ip link show awg5 | grep -q UP"), 0);  // brought up
  EXPECT_TRUE(logs.has("Interface awg5 imported successfully"));
  // The zone and forwarding made here are recorded as ours for the clean-up.
  EXPECT_NE(uci_temp_tree::read(awg_managed_record_path()).find("awg5"), std::string::npos);
  // A firewall restart renders the new zone and its forwarding from lan.
  setenv("KX_FW4_CONFDIR", tree.confdir.c_str(), 1);
  ASSERT_EQ(sh(KX_SOURCE_DIR "/tests/doubles/init.d/firewall restart 2>/dev/null"), 0);
  unsetenv("KX_FW4_CONFDIR");
  const std::string table = sh_out("nft list table inet fw4");
  EXPECT_NE(table.find("chain forward_awg5"), std::string::npos) << table;
  EXPECT_NE(table.find("oifname \"awg5\" accept comment \"forwarding lan->awg5\""), std::string::npos) << table;

  // Imported again as WireGuard: AmneziaWG options go, the range becomes the
  // default, one zone and one forwarding stay.
  ASSERT_EQ(wg_import_interface("awg5", "wireguard",
                                tunnel_text("Jc = 4\n", "PersistentKeepalive = 10-20\nAdvancedSecurity = on\n"
                                                        "AllowedIPs = 0.0.0.0/0\n"),
                                &error),
            WG_IMPORT_OK)
      << error;
  EXPECT_EQ(get("network", "awg5", "awg_jc"), "");
  EXPECT_EQ(get("network", "awg5", "awg_s3"), "");
  EXPECT_EQ(get("network", "awg5_peer", nullptr), "wireguard_awg5");
  EXPECT_EQ(get("network", "awg5_peer", "persistent_keepalive"), "25");
  EXPECT_EQ(get("network", "awg5_peer", "advanced_security"), "");
  EXPECT_EQ(list("network", "awg5_peer", "allowed_ips"), "0.0.0.0/0");
  firewall = uci_temp_tree::read(tree.conf("firewall"));
  EXPECT_EQ(sh_out("grep -c \"option name 'awg5'\" '" + tree.conf("firewall") + "'"), "1\n");
  EXPECT_EQ(sh_out("grep -c \"option dest 'awg5'\" '" + tree.conf("firewall") + "'"), "1\n");
  EXPECT_EQ(sh_out("grep -c \"list network 'awg5'\" '" + tree.conf("firewall") + "'"), "1\n");
  EXPECT_EQ(calls(), "ifup awg5\nifdown awg5\nifup awg5\n");
}

TEST_F(WgImportTest, RefusalsLeaveTheRouterUntouched) {
  std::string network_before = uci_temp_tree::read(tree.conf("network"));
  struct row {
    const char *name, *proto;
    std::string text;
    int code;
    std::string message;
  } rows[] = {
      {"awg_interface_xy", "amneziawg", tunnel_text(), WG_IMPORT_BAD_NAME, "Invalid interface name"},
      {"5awg", "amneziawg", tunnel_text(), WG_IMPORT_BAD_NAME, "Invalid interface name"},
      {"awg-5", "amneziawg", tunnel_text(), WG_IMPORT_BAD_NAME, "Invalid interface name"},
      {"awg5", "openvpn", tunnel_text(), WG_IMPORT_BAD_ARGUMENTS, "Invalid proto: openvpn"},
      {"lan", "wireguard", tunnel_text(), WG_IMPORT_BAD_NAME,
       "Interface lan exists and is not a WireGuard or AmneziaWG interface"},
      {"awg5", "amneziawg", "[Interface]\nPrivateKey = " + kPriv + "\n", WG_IMPORT_BAD_CONFIG,
       "Missing required fields (PrivateKey/PublicKey/Endpoint)"},
      {"awg5", "amneziawg", tunnel_text("Jc = 70000\n"), WG_IMPORT_BAD_CONFIG,
       "Invalid AmneziaWG field Jc (out of range)"},
      {"awg5", "amneziawg", tunnel_text("H1 = 1-2-3\n"), WG_IMPORT_BAD_CONFIG,
       "Invalid AmneziaWG field H1 (expected N or N-N)"},
      {"awg5", "wireguard", tunnel_text("", "PresharedKey = short\n"), WG_IMPORT_BAD_CONFIG,
       "Invalid PresharedKey (expected 44-char base64)"},
      {"awg5", "wireguard", "[Interface]\nPrivateKey\n", WG_IMPORT_BAD_CONFIG,
       "Failed to parse config: Malformed line 2: expected 'key = value'"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.message);
    std::string error;
    EXPECT_EQ(wg_import_interface(r.name, r.proto, r.text, &error), r.code);
    EXPECT_EQ(error, r.message);
  }
  // An AmneziaWG key in a WireGuard import is not checked as AmneziaWG.
  EXPECT_EQ(uci_temp_tree::read(tree.conf("network")), network_before);
  EXPECT_EQ(calls(), "");  // nothing brought down
}

TEST(WgEndpoint, SplitAndCompare) {
  struct row {
    const char *endpoint, *host, *port, *error;
  } rows[] = {
      {"vpn.example:51820", "vpn.example", "51820", nullptr},
      {"[2001:db8::1]:443", "2001:db8::1", "443", nullptr},
      {"", nullptr, nullptr, "Invalid endpoint"},
      {"vpn.example", nullptr, nullptr, "Invalid endpoint: vpn.example"},
      {"2001:db8::1:51820", nullptr, nullptr, "IPv6 endpoint must be bracketed: [2001:db8::1]:port"},
      {"a:b:c", nullptr, nullptr, "Malformed endpoint (unexpected colons): a:b:c"},
      {"[2001:db8::1]:0", nullptr, nullptr, "Invalid endpoint port: 0"},
      {"[2001:db8::1]443", nullptr, nullptr, "Invalid endpoint: [2001:db8::1]443"},
      {"bad_host:1", nullptr, nullptr, "Invalid endpoint host: bad_host"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.endpoint);
    std::string host, port, error;
    int rc = wg_endpoint_split(r.endpoint, &host, &port, &error);
    if (r.error) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(error, r.error);
    } else {
      EXPECT_EQ(rc, 0) << error;
      EXPECT_EQ(host, r.host);
      EXPECT_EQ(port, r.port);
    }
  }
  EXPECT_EQ(wg_number_or_range_valid("65535-0", 65535), 1);
  EXPECT_EQ(wg_number_or_range_valid("-5", 65535), 0);
  EXPECT_EQ(wg_uint_in_range("4294967296", 0, 4294967295ULL), 0);
}

TEST_F(WgImportTest, EndpointComparisonReadsTheInterfacesPeer) {
  uci_temp_tree::write(tree.conf("network"), "config interface 'awg5'\n\toption proto 'amneziawg'\n"
                                             "config amneziawg_awg5 'awg5_peer'\n"
                                             "\toption endpoint_host '2001:DB8:0::1'\n\toption endpoint_port '443'\n");
  kx_uci_free_context();
  auto text_with = [](const std::string &endpoint) {
    return "[Interface]\nPrivateKey = " + kPriv + "\n[Peer]\nEndpoint = " + endpoint + "\n";
  };
  bool same = false;
  std::string error;
  ASSERT_EQ(wg_endpoint_compare("awg5", text_with("[2001:db8::1]:443"), &same, &error), 0) << error;
  EXPECT_TRUE(same);
  ASSERT_EQ(wg_endpoint_compare("awg5", text_with("[2001:db8::1]:444"), &same, &error), 0) << error;
  EXPECT_FALSE(same);
  EXPECT_EQ(wg_endpoint_compare("awg6", text_with("[2001:db8::1]:443"), &same, &error), -1);
  EXPECT_EQ(error, "Current endpoint is unavailable");
  EXPECT_EQ(wg_endpoint_compare("6awg", text_with("h:1"), &same, &error), -1);
  EXPECT_EQ(error, "Invalid endpoint comparison arguments");

  uci_temp_tree::write(tree.conf("network"), "config wireguard_wg1 'wg1_peer'\n"
                                             "\toption endpoint_host 'VPN.Example'\n\toption endpoint_port '51820'\n");
  kx_uci_free_context();
  ASSERT_EQ(wg_endpoint_compare("wg1", text_with("vpn.example:51820"), &same, &error), 0) << error;
  EXPECT_TRUE(same);
}

// The command as the owner runs it on the router: the program in the
// sandbox's own /etc, the ifup stand-in bringing the tunnel up in this
// test's network namespace, an internet-detector installed beside it.
TEST(ImportInterfaceCommand, ATunnelIsImportedAndLanIsNeverOverwritten) {
  ASSERT_TRUE(enter_private_netns());
  ASSERT_EQ(sh("ip link add kxlan type veth peer name kxlanp && ip link set kxlanp up && ip link set kxlan up"), 0);
  daemon_sandbox::sandbox sb;
  const std::string network = "config interface 'lan'\n\toption proto 'static'\n\toption device 'kxlan'\n\n";
  sb.write_config(network, "network");
  sb.write_config("config zone\n\toption name 'lan'\n\tlist network 'lan'\n\n", "firewall");
  sb.write_config("", "internet-detector");
  sb.write_init_script("internet-detector", "exit 0\n");
  daemon_sandbox::write_text(sb.tmp_dir() + "/wg1.conf", tunnel_text());
  auto run = [&](const std::vector<std::string> &args, std::string *out, std::string *err) {
    const pid_t pid = sb.start(args);
    const int status = pid > 0 ? sb.wait_exit(pid, 120000) : -1;
    *out = daemon_sandbox::read_text(sb.out_path(pid));
    *err = daemon_sandbox::read_text(sb.err_path(pid));
    return status;
  };
  std::string out, err;
  ASSERT_EQ(run({"import-interface", "wg1", "wireguard", "/tmp/wg1.conf"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "OK\n");
  const std::string net = daemon_sandbox::read_text(sb.config("network"));
  EXPECT_NE(net.find("config interface 'wg1'"), std::string::npos) << net;
  EXPECT_NE(net.find("option proto 'wireguard'"), std::string::npos) << net;
  EXPECT_NE(net.find("config wireguard_wg1 'wg1_peer'"), std::string::npos) << net;
  EXPECT_NE(net.find("option endpoint_host 'vpn.example'"), std::string::npos) << net;
  const std::string fw = daemon_sandbox::read_text(sb.config("firewall"));
  EXPECT_NE(fw.find("option name 'wg1'"), std::string::npos) << fw;
  EXPECT_NE(fw.find("option src 'lan'"), std::string::npos) << fw;
  EXPECT_NE(fw.find("option dest 'wg1'"), std::string::npos) << fw;
  const std::string detector = daemon_sandbox::read_text(sb.config("internet-detector"));
  EXPECT_NE(detector.find("config instance 'wg1'"), std::string::npos) << detector;
  EXPECT_NE(detector.find("option iface 'wg1'"), std::string::npos) << detector;
  EXPECT_EQ(sh("ip link show wg1 | grep -q 'state UP\\|,UP'"), 0) << sh_out("ip link show");

  // Over lan: refused before anything is touched; lan stays up.
  const std::string before = daemon_sandbox::read_text(sb.config("network"));
  EXPECT_EQ(run({"import-interface", "lan", "wireguard", "/tmp/wg1.conf"}, &out, &err), 1);
  EXPECT_EQ(err, "Interface lan exists and is not a WireGuard or AmneziaWG interface\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(daemon_sandbox::read_text(sb.config("network")), before);
  EXPECT_EQ(sh("ip link show kxlan | grep -q ',UP'"), 0) << sh_out("ip link show kxlan");
  EXPECT_EQ(daemon_sandbox::read_text(sb.tmp_dir() + "/ifupdown.calls"), "ifup wg1\n");
}

}  // namespace
