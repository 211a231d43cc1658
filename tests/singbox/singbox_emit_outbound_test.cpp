// The sing-box outbounds: one golden table (record -> outbound) that sing-box
// also accepts, and the refusals with their recorded rules.
#include "singbox/singbox_emit_outbound.h"

#include "engine/engine_test_util.h"
#include "json_test_util.h"
#include "run_binary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {


using engine_test::uuid;

constexpr const char *kKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
constexpr const char *kAllFeatures =
    "with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api,with_mieru,with_snell,"
    "with_sudoku,with_xhttp,with_mkcp,with_hysteria2_realm,with_disable_chrome_parrot";

ProxyConfigPtr record(proxy_type_t type, const std::function<void(ProxyConfig &)> &fill) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = type;
  p->server = "example.com";
  p->port = 443;
  fill(*p);
  return p;
}

struct emitted {
  json_ptr outbound;
  DecisionTrace trace;
};

emitted emit(ProxyConfigPtr p, bool v1_14 = false, const EngineCapabilitySet *caps = nullptr) {
  emitted e;
  proxy_decision_trace_init(&e.trace);
  CanonicalProxyPtr model = proxy_canonical_wrap(std::move(p));
  singbox_emit_context ctx;
  ctx.model = model.get();
  ctx.tag = "t";
  ctx.caps = caps;
  ctx.singbox_1_14 = v1_14;
  ctx.trace = &e.trace;
  e.outbound = singbox_emit_outbound(&ctx);
  return e;
}

struct golden {
  const char *name;
  std::function<ProxyConfigPtr()> make;
  bool v1_14;
  const char *expected;
};

std::vector<golden> goldens() {
  const std::string u = uuid();
  return {
      {"vless vision reality",
       [] { return engine_test::parse("vless://" + uuid() + "@example.com:443?security=reality&pbk=" + kKey +
                         "&sid=0a1b&fp=chrome&flow=xtls-rprx-vision&sni=www.example.org&type=tcp#r"); },
       false,
       R"({"type":"vless","tag":"t","server":"example.com","server_port":443,"uuid":"UUID","flow":"xtls-rprx-vision",)"
       R"("tls":{"enabled":true,"server_name":"www.example.org","utls":{"enabled":true,"fingerprint":"chrome"},)"
       R"("reality":{"enabled":true,"public_key":"KEY","short_id":"0a1b"}}})"},
      {"trojan ws early data",
       [] { return engine_test::parse("trojan://secret@example.com:443?type=ws&path=%2Fchat%3Fed%3D2048&host=cdn.example.org"
                         "&security=tls&sni=cdn.example.org&alpn=h2,http/1.1#w"); },
       false,
       R"({"type":"trojan","tag":"t","server":"example.com","server_port":443,"password":"secret",)"
       R"("transport":{"type":"ws","path":"/chat","max_early_data":2048,)"
       R"("early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"cdn.example.org"}},)"
       R"("tls":{"enabled":true,"server_name":"cdn.example.org","alpn":["h2","http/1.1"]}})"},
      {"hysteria2 hops",
       [] {
         return record(PROXY_TYPE_HYSTERIA2, [](ProxyConfig &p) {
           p.password = "pw";
           p.hysteria->hop_ports = "20000-30000, 40000";
           p.hysteria->hop_interval.value = 30;
           p.hysteria->obfs.value = "salamander";
           p.hysteria->obfs_password.value = "ob";
           p.hysteria->up_mbps.value = 50;
           p.hysteria->up_mbps.state = proxy_field_state::set;
           p.sni = "h.example.org";
         });
       },
       false,
       R"({"type":"hysteria2","tag":"t","server":"example.com","server_port":443,)"
       R"("server_ports":["20000:30000","40000:40000"],"hop_interval":"30s","password":"pw",)"
       R"("obfs":{"type":"salamander","password":"ob"},"up_mbps":50,)"
       R"("tls":{"enabled":true,"server_name":"h.example.org"}})"},
      {"hysteria2 realm on 1.14",
       [] {
         return record(PROXY_TYPE_HYSTERIA2, [](ProxyConfig &p) {
           p.password = "pw";
           p.protocol->realm_server_url = "https://realm.example.org";
           p.protocol->realm_token = "tk";
           p.protocol->realm_stun_servers = "stun1.example.org:3478,,stun2.example.org:3478";
         });
       },
       true,
       R"({"type":"hysteria2","tag":"t","realm":{"server_url":"https://realm.example.org","token":"tk",)"
       R"("stun_servers":["stun1.example.org:3478","stun2.example.org:3478"]},"password":"pw",)"
       R"("disable_chrome_parrot":true,"tls":{"enabled":true,"server_name":"example.com"}})"},
      {"vmess grpc",
       [] {
         return record(PROXY_TYPE_VMESS, [](ProxyConfig &p) {
           p.uuid = uuid();
           p.cipher.value = "null";
           p.extra->packet_encoding.value = "none";
           p.transport.value = "grpc";
           p.grpc->service_name.value = "svc";
           p.grpc->idle_timeout.value = "2m";
           p.grpc->health_check_timeout_seconds = 90;
         });
       },
       false,
       R"({"type":"vmess","tag":"t","server":"example.com","server_port":443,"uuid":"UUID","alter_id":0,)"
       R"("packet_encoding":"","security":"none","transport":{"type":"grpc","service_name":"svc",)"
       R"("idle_timeout":"120s","ping_timeout":"90s"}})"},
      {"vless h2 and mkcp host list",
       [] {
         return record(PROXY_TYPE_VLESS, [](ProxyConfig &p) {
           p.uuid = uuid();
           p.transport.value = "h2";
           p.h2->host.value = "a.example, ,b.example";
           p.h2->path.value = "/p";
           p.security.value = "tls";
           p.security.state = proxy_field_state::set;
           p.tls->fingerprint.value = "CHROME";
           p.tls->fingerprint.state = proxy_field_state::set;
         });
       },
       false,
       R"({"type":"vless","tag":"t","server":"example.com","server_port":443,"uuid":"UUID",)"
       R"("transport":{"type":"http","host":["a.example","b.example"],"path":"/p"},)"
       R"("tls":{"enabled":true,"server_name":"example.com","utls":{"enabled":true,"fingerprint":"chrome"}}})"},
      {"shadowsocks normalised method",
       [] {
         return record(PROXY_TYPE_SHADOWSOCKS, [](ProxyConfig &p) {
           p.cipher.value = "chacha20-poly1305";
           p.password = "pw";
           p.tcp_fast_open = true;
         });
       },
       false,
       R"({"type":"shadowsocks","tag":"t","server":"example.com","server_port":443,)"
       R"("method":"chacha20-ietf-poly1305","password":"pw","tcp_fast_open":true})"},
      {"socks4a",
       [] { return record(PROXY_TYPE_SOCKS4A, [](ProxyConfig &p) { p.username = "u"; }); },
       false,
       R"({"type":"socks","tag":"t","server":"example.com","server_port":443,"version":"4a","username":"u"})"},
      {"tuic",
       [] {
         return record(PROXY_TYPE_TUIC, [](ProxyConfig &p) {
           p.uuid = uuid();
           p.password = "pw";
           p.protocol->tuic_congestion_control = "bbr";
           p.disable_sni = true;
           p.tls->alpn = "h3";
         });
       },
       false,
       R"({"type":"tuic","tag":"t","server":"example.com","server_port":443,"uuid":"UUID","password":"pw",)"
       R"("congestion_control":"bbr","tls":{"enabled":true,"server_name":"example.com","disable_sni":true,)"
       R"("alpn":["h3"]}})"},
      {"mieru port ranges",
       [] {
         return record(PROXY_TYPE_MIERU, [](ProxyConfig &p) {
           p.port = 0;
           p.username = "u";
           p.password = "pw";
           p.protocol->mieru_transport = "TCP";
           p.protocol->mieru_port_ranges = "2000-2010, 3000-3000";
           p.protocol->mieru_multiplexing = "MULTIPLEXING_LOW";
         });
       },
       false,
       R"({"type":"mieru","tag":"t","server":"example.com","server_ports":["2000-2010","3000-3000"],)"
       R"("transport":"TCP","username":"u","password":"pw","multiplexing":"MULTIPLEXING_LOW"})"},
      {"anytls",
       [] {
         return record(PROXY_TYPE_ANYTLS, [](ProxyConfig &p) {
           p.password = "pw";
           p.security.value = "tls";
           p.security.state = proxy_field_state::set;
           p.insecure = true;
         });
       },
       false,
       R"({"type":"anytls","tag":"t","server":"example.com","server_port":443,"password":"pw",)"
       R"("tls":{"enabled":true,"server_name":"example.com","insecure":true}})"},
      {"snell v4 on 1.14",
       [] {
         return record(PROXY_TYPE_SNELL, [](ProxyConfig &p) {
           p.protocol->snell_psk = "psk";
           p.protocol->snell_version.value = 4;
           p.protocol->snell_udp.value = true;
           p.protocol->snell_obfs_mode = "http";
           p.protocol->snell_obfs_host = "o.example";
         });
       },
       true,
       R"({"type":"snell","tag":"t","server":"example.com","server_port":443,"psk":"psk","version":4,)"
       R"("network":["tcp","udp"],"obfs_mode":"http","obfs_host":"o.example"})"},
      {"snell unset version before 1.14",
       [] { return record(PROXY_TYPE_SNELL, [](ProxyConfig &p) { p.protocol->snell_psk = "psk"; }); },
       false,
       R"({"type":"snell","tag":"t","server":"example.com","server_port":443,"psk":"psk","network":["tcp"]})"},
      {"sudoku mask tls",
       [] {
         return record(PROXY_TYPE_SUDOKU, [](ProxyConfig &p) {
           p.protocol->sudoku_key = "k";
           p.protocol->sudoku_aead_method = "chacha20-poly1305";
           p.protocol->sudoku_padding_min = 5;
           p.protocol->sudoku_padding_max = 15;
           p.protocol->sudoku_table_type = "prefer_ascii";
           p.protocol->sudoku_http_mask_enabled = true;
           p.protocol->sudoku_http_mask_mode = "stream";
           p.protocol->sudoku_multiplex = "on";
           p.protocol->sudoku_http_mask_tls = true;
           p.protocol->sudoku_http_mask_host = "[2001:db8::1]:443";
         });
       },
       false,
       R"({"type":"sudoku","tag":"t","server":"example.com","server_port":443,"key":"k",)"
       R"("aead_method":"chacha20-poly1305","padding_min":5,"padding_max":15,"table_type":"prefer_ascii",)"
       R"("enable_pure_downlink":false,"http_mask":{"enabled":true,"mode":"stream","multiplex":"on",)"
       R"("host":"[2001:db8::1]:443","tls":{"enabled":true,"server_name":"2001:db8::1"}}})"},
  };
}

std::string substitute(std::string text) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"UUID", uuid()}, {"KEY", kKey}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

class SingboxEmitOutbound : public engine_test::EngineEnv {};

TEST_F(SingboxEmitOutbound, GoldenOutboundsMatchAndPassTheCheck) {
  const std::string dir = tree.root + "/check";
  // What the probes measure on the build with every feature.
  EngineCapabilitySet all;
  all.engine = ENGINE_CAPS_SINGBOX;
  all.native_xhttp = all.native_mkcp = all.native_tuic = all.native_mieru = all.mieru_traffic_pattern = 1;
  all.native_snell = all.native_sudoku = all.xhttp_extra_supported = 1;
  all.native_hysteria2_realm = all.hysteria2_chrome_parrot = 1;
  for (const golden &g : goldens()) {
    emitted e = emit(g.make(), g.v1_14, &all);
    ASSERT_NE(e.outbound, nullptr) << g.name << " rule " << (e.trace.emit_reject_rule ? e.trace.emit_reject_rule : "");
    EXPECT_EQ(compact(e.outbound.get()), compact(::parse(substitute(g.expected).c_str()).get())) << g.name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/30-outbounds.json") << "{\"outbounds\":[" << compact(e.outbound.get()) << "]}";
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/sing-box", {"check", "-C", dir, "--disable-color"},
                              "", {std::string("KX_SINGBOX_TAGS=") + kAllFeatures});
    EXPECT_EQ(r.status, 0) << g.name << ": " << r.err;
  }
}

// An upstream 1.14 build has no disable_chrome_parrot: a hysteria2 outbound
// for it leaves the member out, and that build's check accepts it.
TEST_F(SingboxEmitOutbound, ChromeParrotOnlyForABuildThatHasIt) {
  auto hy2 = [] { return record(PROXY_TYPE_HYSTERIA2, [](ProxyConfig &p) { p.password = "pw"; }); };
  EngineCapabilitySet upstream;
  upstream.engine = ENGINE_CAPS_SINGBOX;
  emitted e = emit(hy2(), true, &upstream);
  ASSERT_NE(e.outbound, nullptr);
  EXPECT_FALSE(json_object_object_get_ex(e.outbound.get(), "disable_chrome_parrot", nullptr));
  const std::string dir = tree.root + "/check";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/30-outbounds.json") << "{\"outbounds\":[" << compact(e.outbound.get()) << "]}";
  run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/sing-box", {"check", "-C", dir, "--disable-color"});
  EXPECT_EQ(r.status, 0) << r.err;

  EngineCapabilitySet parrot = upstream;
  parrot.hysteria2_chrome_parrot = 1;
  e = emit(hy2(), true, &parrot);
  ASSERT_NE(e.outbound, nullptr);
  EXPECT_TRUE(json_object_object_get_ex(e.outbound.get(), "disable_chrome_parrot", nullptr));
}

TEST_F(SingboxEmitOutbound, RefusalsRecordTheirRule) {
  struct refusal {
    const char *name;
    std::function<void(ProxyConfig &)> fill;
    proxy_type_t type;
    bool v1_14;
    uint32_t reason;
    const char *rule;  // none: no outbound and nothing recorded
  };
  const refusal cases[] = {
      {"vision udp443", [](ProxyConfig &p) { p.uuid = uuid(); p.extra->flow.value = "xtls-rprx-vision-udp443"; p.extra->flow.state = proxy_field_state::set; },
       PROXY_TYPE_VLESS, false, 3, "singbox_vless_flow_udp443_requires_xray"},
      {"insecure without tls", [](ProxyConfig &p) { p.uuid = uuid(); p.insecure = true; }, PROXY_TYPE_VLESS, false,
       12, "singbox_insecure_survived_without_tls"},
      {"unknown fingerprint",
       [](ProxyConfig &p) { p.password = "x"; p.security.value = "tls"; p.security.state = proxy_field_state::set; p.tls->fingerprint.value = "netscape";
                            p.tls->fingerprint.state = proxy_field_state::set; },
       PROXY_TYPE_TROJAN, false, 3, "singbox_unsupported_fingerprint_value"},
      {"reality with fingerprint none",
       [](ProxyConfig &p) { p.uuid = uuid(); p.security.value = "reality"; p.security.state = proxy_field_state::set; p.tls->fingerprint.state = proxy_field_state::empty;
                            p.states_final = true;
                            p.reality->public_key.value = kKey; },
       PROXY_TYPE_VLESS, false, 38, "singbox_reality_requires_utls"},
      {"grpc idle 5d",
       [](ProxyConfig &p) { p.password = "x"; p.transport.value = "grpc"; p.grpc->idle_timeout.value = "5d"; },
       PROXY_TYPE_TROJAN, false, 36, "singbox_grpc_idle_timeout_invalid"},
      {"grpc idle 1.5s",
       [](ProxyConfig &p) { p.password = "x"; p.transport.value = "grpc"; p.grpc->idle_timeout.value = "1.5s"; },
       PROXY_TYPE_TROJAN, false, 36, "singbox_grpc_idle_timeout_invalid"},
      {"ws headers not an object",
       [](ProxyConfig &p) { p.password = "x"; p.transport.value = "ws"; p.ws->headers.value = "[1]"; },
       PROXY_TYPE_TROJAN, false, 3, "singbox_ws_headers_invalid"},
      {"http headers array",
       [](ProxyConfig &p) { p.password = "x"; p.transport.value = "http"; p.http->headers.value = "[\"a\"]"; },
       PROXY_TYPE_TROJAN, false, 3, "singbox_http_headers_invalid"},
      {"peer cert pin", [](ProxyConfig &p) { p.password = "x"; p.security.value = "tls"; p.security.state = proxy_field_state::set;
                                               p.tls->cert_pin_sha256.value = "ab"; },
       PROXY_TYPE_TROJAN, false, 20, "singbox_peer_cert_pin_survived_emit"},
      {"hy2 obfs without password", [](ProxyConfig &p) { p.hysteria->obfs.value = "salamander"; }, PROXY_TYPE_HYSTERIA2, false, 3,
       "singbox_hy2_obfs_surface_invalid"},
      {"hy2 gecko before 1.14", [](ProxyConfig &p) { p.hysteria->obfs.value = "gecko"; p.hysteria->obfs_password.value = "x"; },
       PROXY_TYPE_HYSTERIA2, false, 3, "singbox_hy2_gecko_not_supported_yet"},
      {"hy2 utls", [](ProxyConfig &p) { p.utls_state = proxy_toggle::on; p.utls_enabled = true; }, PROXY_TYPE_HYSTERIA2, false, 15,
       "singbox_hy2_utls_survived_emit"},
      {"hy2 realm with hops", [](ProxyConfig &p) { p.protocol->realm_server_url = "https://r"; p.hysteria->hop_ports = "1-2"; },
       PROXY_TYPE_HYSTERIA2, false, 0, nullptr},
      {"snell v5 on 1.14", [](ProxyConfig &p) { p.protocol->snell_psk = "k"; p.protocol->snell_version.value = 5; }, PROXY_TYPE_SNELL, true, 3,
       "singbox_snell_surface_invalid"},
      {"mieru port 0 without ranges",
       [](ProxyConfig &p) { p.port = 0; p.username = "u"; p.password = "p"; p.protocol->mieru_transport = "TCP"; },
       PROXY_TYPE_MIERU, false, 0, nullptr},
      {"mieru range reversed",
       [](ProxyConfig &p) { p.username = "u"; p.password = "p"; p.protocol->mieru_transport = "TCP";
                            p.protocol->mieru_port_ranges = "3000-2000"; },
       PROXY_TYPE_MIERU, false, 0, nullptr},
      {"mieru pattern without caps",
       [](ProxyConfig &p) { p.username = "u"; p.password = "p"; p.protocol->mieru_transport = "TCP";
                            p.protocol->mieru_traffic_pattern = "x"; },
       PROXY_TYPE_MIERU, false, 48, "runtime_lacks_mieru_traffic_pattern"},
      {"naive has no builder", [](ProxyConfig &p) { p.password = "x"; }, PROXY_TYPE_NAIVE, false, 0, nullptr},
      {"http has no builder", [](ProxyConfig &) {}, PROXY_TYPE_HTTP, false, 0, nullptr},
      {"xhttp bad mode state",
       [](ProxyConfig &p) { p.uuid = uuid(); p.transport.value = "xhttp"; p.xhttp->mode.value = "zz"; p.xhttp->mode.state = proxy_field_state::invalid; },
       PROXY_TYPE_VLESS, false, 28, "singbox_xhttp_invalid_mode_state"},
  };
  for (const refusal &c : cases) {
    emitted e = emit(record(c.type, c.fill), c.v1_14);
    EXPECT_EQ(e.outbound, nullptr) << c.name;
    if (!c.rule) {
      EXPECT_FALSE(e.trace.emit_reject) << c.name;
      continue;
    }
    ASSERT_TRUE(e.trace.emit_reject) << c.name;
    EXPECT_EQ(e.trace.emit_reject_reason, c.reason) << c.name;
    EXPECT_STREQ(e.trace.emit_reject_rule, c.rule) << c.name;
  }
}

TEST(SingboxEmitBlocks, DurationsAndWsPathEdges) {
  int32_t s = -1;
  EXPECT_TRUE(duration_parse_seconds("90", &s));
  EXPECT_EQ(s, 90);
  EXPECT_TRUE(duration_parse_seconds("3H", &s));
  EXPECT_EQ(s, 10800);
  for (const char *bad : {"", "-1", "1.5s", "5d", "10ss", "2147483647m", " 5"})
    EXPECT_FALSE(duration_parse_seconds(bad, &s)) << bad;

  struct ws_case {
    const char *path;
    const char *transport;  // the expected transport object
  } cases[] = {
      {"/x?ed=", R"({"type":"ws","path":"/x?ed="})"},
      {"/x?ed=12a", R"({"type":"ws","path":"/x?ed=12a"})"},
      {"?ed=64", R"({"type":"ws","path":"/","max_early_data":64,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
  };
  for (const ws_case &c : cases) {
    emitted e = emit(record(PROXY_TYPE_TROJAN, [&](ProxyConfig &p) {
      p.password = "x";
      p.transport.value = "ws";
      p.ws->path.value = c.path;
    }));
    ASSERT_NE(e.outbound, nullptr) << c.path;
    json_object *t = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(e.outbound.get(), "transport", &t));
    EXPECT_EQ(compact(t), compact(::parse(c.transport).get())) << c.path;
  }
}

}  // namespace
