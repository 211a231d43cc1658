// Finding a section's endpoint from small engine, status and Clash API
// documents: selector chains that loop or run long, outbound walks through
// selectors and bound interfaces, recorded probe targets, the socket type of
// links and outbound objects, the target as the report shows it, and an FPTN
// client's server in place of its local port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>

#include "cli/outbound_probe_target.h"
#include "components/fptn_manager.h"
#include "core/environment.h"
#include "platform/unique_fd.h"
#include "tests/core/net_test_env.h"
#include "daemon/daemon_unit_support.h"
#include "platform/json_ptr.h"

namespace {

json_ptr parse(const std::string &text) {
  json_ptr doc(json_tokener_parse(text.c_str()));
  EXPECT_TRUE(doc) << text;
  return doc;
}

TEST(OutboundProbeTarget, SelectorChainsEndAtTheLastMemberReached) {
  std::string deep = R"({"proxies":{)";
  for (int i = 0; i < 20; ++i)
    deep += "\"g" + std::to_string(i) + R"(":{"now":"g)" + std::to_string(i + 1) + "\"},";
  deep += R"("end":{}}})";
  const struct {
    const char *what;
    std::string doc;
    const char *group;
    const char *expected;
  } cases[] = {
      {"plain choice", R"({"proxies":{"sel":{"now":"node"}}})", "sel", "node"},
      {"nested selector", R"({"proxies":{"sel":{"now":"inner"},"inner":{"now":"node"}}})", "sel", "node"},
      {"points back to itself", R"({"proxies":{"sel":{"now":"sel"}}})", "sel", "sel"},
      {"loop of two", R"({"proxies":{"a":{"now":"b"},"b":{"now":"a"}}})", "a", "a"},
      {"group without a choice", R"({"proxies":{"sel":{}}})", "sel", ""},
      {"twenty deep stops after sixteen names", deep, "g0", "g16"},
      {"no proxies member", R"({})", "sel", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    json_ptr doc = parse(c.doc);
    EXPECT_EQ(clash_selector_resolve_chain(doc.get(), c.group), c.expected);
  }
  EXPECT_EQ(clash_selector_resolve_chain(nullptr, "sel"), "");
}

TEST(OutboundProbeTarget, WalksFollowSelectorsToAServerOrABoundInterface) {
  std::string nested = "[";
  for (int i = 0; i < 10; ++i)
    nested += R"({"tag":"s)" + std::to_string(i) + R"(","type":"selector","outbounds":["s)" + std::to_string(i + 1) +
              "\"]},";
  nested += R"({"tag":"s10","type":"vless","server":"deep.example","server_port":443}])";
  json_ptr outbounds = parse(R"([
    {"tag":"first","type":"trojan","server":"first.example","server_port":443},
    {"tag":"def","type":"hysteria2","server":"def.example","server_port":8443},
    {"tag":"sel","type":"selector","default":"def","outbounds":["first","def"]},
    {"tag":"ut","type":"urltest","outbounds":["missing","wg"]},
    {"tag":"wg","type":"direct","bind_interface":"wg0"},
    {"tag":"plain","type":"direct"}])");
  json_ptr deep = parse(nested);
  const struct {
    const char *what;
    json_object *outbounds;
    const char *tag;
    int found;
    const char *server, *protocol, *interface;
    int socktype;
  } cases[] = {
      {"the default wins over an earlier member", outbounds.get(), "sel", 1, "def.example", "hysteria2", "", 2},
      {"a URL test reaches a bound interface", outbounds.get(), "ut", 1, "", "vpn", "wg0", 1},
      {"a direct outbound without an interface", outbounds.get(), "plain", 0, "", "", "", 1},
      {"an unknown tag", outbounds.get(), "nope", 0, "", "", "", 1},
      {"ten nested selectors find nothing", deep.get(), "s0", 0, "", "", "", 1},
      {"nine levels still do", deep.get(), "s2", 1, "deep.example", "vless", "", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    probe_endpoint ep;
    EXPECT_EQ(singbox_outbound_endpoint_walk(c.outbounds, c.tag, 0, &ep), c.found);
    if (!c.found) continue;
    EXPECT_EQ(ep.server, c.server);
    EXPECT_EQ(ep.protocol, c.protocol);
    EXPECT_EQ(ep.interface, c.interface);
    EXPECT_EQ(ep.socktype, c.socktype);
  }
}

TEST(OutboundProbeTarget, MainEndpointPrefersRecordsAndStopsAtAnInterface) {
  daemon_test::tree tree;
  json_ptr outbounds = parse(R"([
    {"tag":"web__section","type":"selector","outbounds":["web-a"]},
    {"tag":"web-a","type":"vless","server":"walked.example","server_port":443},
    {"tag":"tun__section","type":"direct","bind_interface":"wg0"},
    {"tag":"tun-late","type":"vless","server":"late.example","server_port":443}])");
  // A recorded target with port 0 is ignored and the walk is used instead.
  json_ptr status = parse(R"({
    "web":{"applied_connection_type":"proxy","primary_outbound_tag":"web__section",
           "outbound_probe_targets":{"web__section":{"server":"rec.example","port":0}}},
    "rec":{"applied_connection_type":"proxy","primary_outbound_tag":"rec-1",
           "outbound_probe_targets":{"rec-1":{"server":"rec.example","port":8443,"protocol":"trojan","socktype":1}}},
    "tun":{"applied_connection_type":"vpn","outbound_tags":["tun__section","tun-late"]}})");
  const struct {
    const char *section, *type, *server, *protocol, *interface;
    int port;
  } cases[] = {
      {"web", "proxy", "walked.example", "vless", "", 443},
      {"rec", "proxy", "rec.example", "trojan", "", 8443},
      {"tun", "vpn", "", "vpn", "wg0", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.section);
    std::string type;
    probe_endpoint ep;
    fptn_client_socket_probe(nullptr, status.get(), outbounds.get(), c.section, &type, &ep);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(ep.server, c.server);
    EXPECT_EQ(ep.protocol, c.protocol);
    EXPECT_EQ(ep.interface, c.interface);
    EXPECT_EQ(ep.port, c.port);
  }
}

TEST(OutboundProbeTarget, SocketTypeOfLinksAndOutbounds) {
  const struct {
    const char *link;
    int socktype;
  } links[] = {
      {"vless://0b9a7f6e-1111-2222-3333-444455556666@h.example:443?type=kcp&security=none", 2},
      {"hysteria2://pw@h.example:443", 2},
      {"trojan://pw@h.example:443?type=ws&path=%2F", 1},
  };
  for (const auto &c : links) {
    SCOPED_TRACE(c.link);
    probe_endpoint ep;
    outbound_probe_target_from_link(c.link, "s", &ep);
    EXPECT_EQ(ep.server, "h.example");
    EXPECT_EQ(ep.port, 443);
    EXPECT_EQ(ep.socktype, c.socktype);
  }
  const struct {
    const char *json;
    int socktype;
  } outbounds[] = {
      {R"({"type":"tuic"})", 2},
      {R"({"type":"naive","quic":true})", 2},
      {R"({"type":"mieru","transport":"udp"})", 2},
      {R"({"type":"vless","transport":{"type":"quic"}})", 2},
      {R"({"protocol":"vless","streamSettings":{"network":"mkcp"}})", 2},
      {R"({"protocol":"vmess","kcpSettings":{}})", 2},
      {R"({"type":"vless","transport":{"type":"ws"}})", 1},
      {R"("not an object")", 1},
  };
  for (const auto &c : outbounds) {
    SCOPED_TRACE(c.json);
    json_ptr doc = parse(c.json);
    EXPECT_EQ(outbound_json_probe_socktype(doc.get()), c.socktype);
  }
}

TEST(OutboundProbeTarget, TargetAsJsonShowsTheProbeMode) {
  outbound_probe_target t;
  outbound_probe_target_init(&t, "s");
  t.type = "proxy";
  t.protocol = "hysteria2";
  t.server = "h.example";
  t.port = 443;
  t.socktype = PROBE_SOCKTYPE_UDP;
  json_ptr shown(outbound_probe_target_to_json(&t));
  EXPECT_STREQ(json_object_to_json_string_ext(shown.get(), JSON_C_TO_STRING_PLAIN),
               R"({"type":"proxy","protocol":"hysteria2","server":"h.example","port":443,"reachable":-1,)"
               R"("latency_ms":-1,"probe_mode":"udp_unchecked"})");
  t.server.clear();
  EXPECT_STREQ(outbound_probe_mode(&t), "default");
  t.type = "vpn";
  t.interface = "wg0";
  shown.reset(outbound_probe_target_to_json(&t));
  EXPECT_STREQ(json_object_to_json_string_ext(shown.get(), JSON_C_TO_STRING_PLAIN),
               R"({"type":"vpn","protocol":"hysteria2","interface":"wg0","reachable":-1,"latency_ms":-1,)"
               R"("probe_mode":"default"})");
}

// A section served by an FPTN client records the client's local SOCKS port;
// while the client runs, what is probed is the server it holds a connection
// to. A real client stand-in connects to a listener of this test (in the
// test's own network namespace, so the fixed helper port is ours).
TEST(OutboundProbeTarget, FptnSectionProbesTheClientsServer) {
  ASSERT_TRUE(net_test::enter_private_netns());
  daemon_test::tree tree;
  constexpr int kHelperPort = 20181;
  fptn_instance layout;
  ASSERT_EQ(fptn_instance_layout(kHelperPort, &layout), 1);
  ASSERT_EQ(net_test::sh("mkdir -p " + env_path(FPTN_RUNTIME_DIR)), 0);
  daemon_test::write_file(layout.config_path,
                          R"({"socks_listen":")" + layout.socks_listen +
                              R"(","access_token":["fixture-token"],"tun_interface_name":")" + layout.tun_name +
                              R"(","tun_interface_ip":")" + layout.tun_ipv4 + R"(","routing_mark":1})");

  unique_fd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server.get(), 4), 0);
  ASSERT_EQ(getsockname(server.get(), reinterpret_cast<sockaddr *>(&addr), &length), 0);
  const int server_port = ntohs(addr.sin_port);

  json_ptr status = parse(R"({"fp":{"applied_connection_type":"proxy","primary_outbound_tag":"fp__section",
      "outbound_probe_targets":{"fp__section":{"server":"127.0.0.2","port":20181,"protocol":"socks"}}}})");
  std::string type;
  probe_endpoint ep;
  // No client runs: the local endpoint stays, labelled as the FPTN client.
  fptn_client_socket_probe(nullptr, status.get(), nullptr, "fp", &type, &ep);
  EXPECT_EQ(type, "proxy");
  EXPECT_EQ(ep.protocol, "fptn");
  EXPECT_EQ(ep.server, "127.0.0.2");
  EXPECT_EQ(ep.port, kHelperPort);

  const std::string upstream = "127.0.0.1:" + std::to_string(server_port);
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    setenv("KX_FPTN_UPSTREAM", upstream.c_str(), 1);
    execlp("fptn-client-cli", "fptn-client-cli", "-c", layout.config_path.c_str(), nullptr);
    _exit(127);
  }
  pollfd ready{server.get(), POLLIN, 0};
  const int accepted = poll(&ready, 1, 60000);
  unique_fd connection(accepted == 1 ? accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
  EXPECT_TRUE(connection) << "the client stand-in never connected";
  if (connection) {
    fptn_client_socket_probe(nullptr, status.get(), nullptr, "fp", &type, &ep);
    EXPECT_EQ(type, "proxy");
    EXPECT_EQ(ep.protocol, "fptn");
    EXPECT_EQ(ep.server, "127.0.0.1");
    EXPECT_EQ(ep.port, server_port);
    EXPECT_EQ(ep.socktype, PROBE_SOCKTYPE_TCP);
  }
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
}

}  // namespace
