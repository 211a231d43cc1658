// The xray outbound builder: golden outbounds the xray stand-in accepts, the
// sanity gate and the builder's refusals, and raw xray pass-through.
#include "xray/xray_outbound.h"

#include "alloc_refusal.h"
#include "engine/engine_test_util.h"
#include "xray/xray_outbound_bridge.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "run_binary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using engine_test::uuid;

constexpr const char *kKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

ProxyConfigPtr record(proxy_type_t type, const std::function<void(ProxyConfig &)> &fill) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = type;
  p->server = "example.com";
  p->port = 443;
  fill(*p);
  return p;
}

EmitResult emit(ProxyConfigPtr p, const char *mark = nullptr) {
  RoutePlan plan;
  proxy_route_plan_init(&plan);
  plan.proxy = std::move(p);
  plan.route = ROUTE_XRAY;
  plan.trace.route = ROUTE_XRAY;
  return xray_emit_outbound(&plan, "out_20200", mark, "sec");
}

std::string substitute(std::string text) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"UUID", uuid()}, {"KEY", kKey}})
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

class XrayOutbound : public engine_test::EngineEnv {};

TEST_F(XrayOutbound, GoldenOutboundsMatchAndPassXray) {
  struct golden {
    const char *name;
    std::function<ProxyConfigPtr()> make;
    const char *mark;
    const char *expected;
  } cases[] = {
      {"vless vision reality, uTLS unset",
       [] {
         return record(PROXY_TYPE_VLESS, [](ProxyConfig &p) {
           p.uuid = uuid();
           p.extra->flow.value = "xtls-rprx-vision";
           p.security.value = "reality";
           p.reality->public_key.value = kKey;
           p.reality->short_id.value = "0a1b";
           p.sni = "www.example.org";
         });
       },
       "0x40000000",
       R"({"tag":"out_20200","protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,)"
       R"("users":[{"id":"UUID","encryption":"none","flow":"xtls-rprx-vision"}]}]},)"
       R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.org",)"
       R"("fingerprint":"chrome","publicKey":"KEY","password":"KEY","shortId":"0a1b"},)"
       R"("sockopt":{"mark":1073741824}}})"},
      {"vmess ws without path",
       [] {
         return record(PROXY_TYPE_VMESS, [](ProxyConfig &p) {
           p.uuid = uuid();
           p.transport.value = "ws";
           p.ws->host.value = "cdn.example.org";
           p.security.value = "tls";
           p.tcp_fast_open = true;
         });
       },
       nullptr,
       R"({"tag":"out_20200","protocol":"vmess","settings":{"vnext":[{"address":"example.com","port":443,)"
       R"("users":[{"id":"UUID","security":"auto","alterId":0}]}]},"streamSettings":{"network":"ws",)"
       R"("wsSettings":{"path":"/","headers":{"Host":"cdn.example.org"}},"security":"tls",)"
       R"("tlsSettings":{"serverName":"example.com"},"sockopt":{"tcpFastOpen":true}}})"},
      {"trojan grpc multi",
       [] {
         return record(PROXY_TYPE_TROJAN, [](ProxyConfig &p) {
           p.password = "pw";
           p.transport.value = "grpc";
           p.grpc->service_name.value = "svc";
           p.grpc->mode.value = "MULTI";
           p.grpc->idle_timeout.value = "2m";
           p.security.value = "tls";
         });
       },
       nullptr,
       R"({"tag":"out_20200","protocol":"trojan","settings":{"address":"example.com","port":443,"password":"pw"},)"
       R"("streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"svc","idle_timeout":120,)"
       R"("multiMode":true},"security":"tls","tlsSettings":{"serverName":"example.com"}}})"},
      {"vless mkcp legacy header",
       [] {
         return record(PROXY_TYPE_VLESS, [](ProxyConfig &p) {
           p.uuid = uuid();
           p.transport.value = "kcp";
           p.kcp->header.value = "wechat-video";
           p.kcp->seed.value = "seed";
           p.kcp->mtu.value = 1350;
           p.kcp->mtu.state = proxy_field_state::set;
         });
       },
       nullptr,
       R"({"tag":"out_20200","protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,)"
       R"("users":[{"id":"UUID","encryption":"none"}]}]},"streamSettings":{"network":"kcp",)"
       R"("kcpSettings":{"mtu":1350},"finalmask":{"udp":[{"type":"mkcp-legacy","settings":{"header":"wechat",)"
       R"("value":"seed"}}]},"security":"none"}})"},
      {"hysteria2 salamander kept once",
       [] {
         return record(PROXY_TYPE_HYSTERIA2, [](ProxyConfig &p) {
           p.password = "pw";
           p.hysteria->obfs.value = "salamander";
           p.hysteria->obfs_password.value = "ob";
           p.extra->finalmask.value = R"({"udp":[{"type":"salamander","settings":{"password":"ob"}}]})";
           p.hysteria->hop_ports = "20000-30000";
           p.hysteria->hop_interval.value = 30;
         });
       },
       nullptr,
       R"({"tag":"out_20200","protocol":"hysteria","settings":{"version":2,"address":"example.com","port":443},)"
       R"("streamSettings":{"network":"hysteria","hysteriaSettings":{"version":2,"auth":"pw"},)"
       R"("finalmask":{"udp":[{"type":"salamander","settings":{"password":"ob"}}],)"
       R"("quicParams":{"udpHop":{"ports":"20000-30000","interval":30}}},"security":"tls",)"
       R"("tlsSettings":{"serverName":"example.com"}}})"},
  };
  const std::string dir = tree.root + "/xt";
  for (const golden &g : cases) {
    EmitResult r = emit(g.make(), g.mark);
    ASSERT_EQ(r.status, EMIT_EMITTED) << g.name << " " << (r.trace.emit_reject_rule ? r.trace.emit_reject_rule : "");
    EXPECT_EQ(compact(r.outbound.get()), compact(::parse(substitute(g.expected).c_str()).get())) << g.name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/d");
    std::ofstream(dir + "/base.json") << "{}\n";
    std::ofstream(dir + "/d/20-outbounds.json") << "{\"outbounds\":[" << compact(r.outbound.get()) << "]}";
    run_result x = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/xray",
                              {"run", "-test", "-config", dir + "/base.json", "-confdir", dir + "/d"});
    EXPECT_EQ(x.status, 0) << g.name << ": " << x.out;
  }
}

TEST_F(XrayOutbound, RefusalsRecordTheirRule) {
  struct refusal {
    const char *name;
    proxy_type_t type;
    std::function<void(ProxyConfig &)> fill;
    uint32_t reason;
    const char *rule;
  } cases[] = {
      {"reality with uTLS disabled", PROXY_TYPE_VLESS,
       [](ProxyConfig &p) { p.uuid = uuid(); p.security.value = "reality"; p.security.state = proxy_field_state::set; p.reality->public_key.value = kKey;
                            p.reality->public_key.state = proxy_field_state::set; p.utls_state = proxy_toggle::off; p.states_final = true; },
       39, "xray_reality_fingerprint_required"},
      {"insecure without pin", PROXY_TYPE_TROJAN,
       [](ProxyConfig &p) { p.password = "x"; p.security.value = "tls"; p.insecure = true; }, 3,
       "xray_allow_insecure_removed"},
      {"transport http", PROXY_TYPE_VLESS, [](ProxyConfig &p) { p.uuid = uuid(); p.transport.value = "http"; }, 4,
       "xray_unknown_transport"},
      {"transport h2", PROXY_TYPE_VLESS, [](ProxyConfig &p) { p.uuid = uuid(); p.transport.value = "h2"; }, 4,
       "xray_unknown_transport"},
      {"grpc mode", PROXY_TYPE_TROJAN, [](ProxyConfig &p) { p.password = "x"; p.transport.value = "grpc"; p.grpc->mode.value = "x"; },
       36, "xray_grpc_mode_invalid"},
      {"socks4", PROXY_TYPE_SOCKS4, [](ProxyConfig &) {}, 3, "xray_protocol_type_unsupported"},
      {"vmess none with padding", PROXY_TYPE_VMESS,
       [](ProxyConfig &p) { p.uuid = uuid(); p.cipher.value = "none"; p.vmess_global_padding_set = true;
                            p.vmess_global_padding = true; },
       3, "xray_vmess_global_padding_unrepresentable"},
      {"flow over ws", PROXY_TYPE_VLESS,
       [](ProxyConfig &p) { p.uuid = uuid(); p.extra->flow.value = "xtls-rprx-vision"; p.transport.value = "ws"; }, 4,
       "xray_vless_flow_transport_unsupported"},
      {"packet encoding", PROXY_TYPE_VLESS, [](ProxyConfig &p) { p.uuid = uuid(); p.extra->packet_encoding.value = "xudp"; }, 21,
       "xray_packet_encoding_survived_emit"},
      {"ss method", PROXY_TYPE_SHADOWSOCKS, [](ProxyConfig &p) { p.cipher.value = "rc4-md5"; p.password = "x"; }, 3,
       "xray_ss_method_unsupported"},
  };
  for (const refusal &c : cases) {
    EmitResult r = emit(record(c.type, c.fill));
    EXPECT_EQ(r.status, EMIT_REJECTED) << c.name;
    EXPECT_EQ(r.outbound, nullptr) << c.name;
    EXPECT_TRUE(r.trace.emit_reject) << c.name;
    EXPECT_EQ(r.trace.emit_reject_reason, c.reason) << c.name;
    EXPECT_STREQ(r.trace.emit_reject_rule ? r.trace.emit_reject_rule : "", c.rule) << c.name;
  }
}

TEST_F(XrayOutbound, FingerprintsAndPathDefault) {
  log_capture_start();
  EmitResult r = emit(record(PROXY_TYPE_VLESS, [](ProxyConfig &p) {
    p.uuid = uuid();
    p.security.value = "tls";
    p.security.state = proxy_field_state::set;
    p.utls_state = proxy_toggle::off;
    p.transport.value = "ws";
    p.states_final = true;
  }));
  ASSERT_EQ(r.status, EMIT_EMITTED);
  json_object *stream = nullptr, *tls = nullptr, *fp = nullptr, *ws = nullptr, *path = nullptr;
  json_object_object_get_ex(r.outbound.get(), "streamSettings", &stream);
  json_object_object_get_ex(stream, "tlsSettings", &tls);
  ASSERT_TRUE(json_object_object_get_ex(tls, "fingerprint", &fp));
  EXPECT_STREQ(json_object_get_string(fp), "unsafe");
  json_object_object_get_ex(stream, "wsSettings", &ws);
  ASSERT_TRUE(json_object_object_get_ex(ws, "path", &path));
  EXPECT_STREQ(json_object_get_string(path), "/");
  EXPECT_TRUE(logged("Section sec: ") && logged("ws without path, defaulting to /"));
  log_capture_stop();
}

TEST_F(XrayOutbound, RawXrayJsonPassesThroughCleaned) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = PROXY_TYPE_VLESS;
  p->extra->raw_xray_outbound =
      R"({"log":{"loglevel":"debug"},"routing":{},"outbounds":[{"tag":"direct","protocol":"freedom"},)"
      R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[]},"streamSettings":{"security":"reality",)"
      R"("realitySettings":{"publicKey":"K"}}}]})";
  EmitResult r = xray_emit_proxy(p.get(), "out_1", "0x10", "sec");
  ASSERT_EQ(r.status, EMIT_EMITTED);
  EXPECT_EQ(compact(r.outbound.get()),
            R"({"protocol":"vless","settings":{"vnext":[]},"streamSettings":{"security":"reality",)"
            R"("realitySettings":{"publicKey":"K","password":"K"},"sockopt":{"mark":16}},"tag":"out_1"})");

  p->extra->raw_xray_outbound = R"({"type":"vless","server":"x"})";
  log_capture_start();
  r = xray_emit_proxy(p.get(), "out_1", nullptr, "sec");
  EXPECT_EQ(r.outbound, nullptr);
  EXPECT_TRUE(logged("raw xray outbound JSON must use xray format, sing-box outbound rejected"));
  log_capture_stop();
}

// JSON kept as text whose document the memory cannot hold: the emit fails
// (logged) rather than reject the proxy or drop what the text carried; with
// the memory there the same proxy is emitted.
TEST_F(XrayOutbound, KeptJsonTheMemoryCannotHoldFailsTheEmit) {
  const std::string pad(size_t(2) << 20, 'p');
  const struct {
    const char *name;
    std::function<EmitResult()> emit_it;
    const char *logged;
  } rows[] = {
      {"raw outbound",
       [&] {
         ProxyConfigPtr p = proxy_config_new();
         p->type = PROXY_TYPE_TROJAN;
         p->extra->raw_xray_outbound = R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":)"
                                       R"("example.com","port":443,"password":"pw"}]},"pad":")" + pad + R"("})";
         return xray_emit_proxy(p.get(), "out_1", nullptr, "sec");
       },
       "Cannot allocate memory to parse raw xray outbound JSON"},
      {"ws headers",
       [&] {
         return emit(record(PROXY_TYPE_VLESS, [&](ProxyConfig &p) {
           p.uuid = uuid();
           p.security.set("tls");
           p.utls_state = proxy_toggle::off;
           p.transport.value = "ws";
           p.ws->headers.set(R"({"X-Pad":")" + pad + R"("})");
           p.states_final = true;
         }));
       },
       "Cannot allocate memory to parse outbound headers"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture_start();
    {
      alloc_refusal_scope refused(size_t(1) << 20);
      EmitResult r = row.emit_it();
      EXPECT_EQ(r.status, EMIT_FAILED);
      EXPECT_FALSE(r.trace.emit_reject);
    }
    EXPECT_TRUE(logged(row.logged));
    log_capture_stop();
    EXPECT_EQ(row.emit_it().status, EMIT_EMITTED);
  }
}

TEST(XrayKeys, CamelCaseTableThenRule) {
  EXPECT_EQ(xray_key_to_camel_case("no_grpc_header"), "noGRPCHeader");
  EXPECT_EQ(xray_key_to_camel_case("uplink_http_method"), "uplinkHTTPMethod");
  EXPECT_EQ(xray_key_to_camel_case("some_new_key"), "someNewKey");
  json_ptr v = ::parse(R"({"a_b":null,"c_d":{"headers":{"x_y":"1"},"e_f":[{"g_h":1}]}})");
  json_ptr out = xray_json_camelize(v.get(), false);
  EXPECT_EQ(compact(out.get()), R"({"cD":{"headers":{"x_y":"1"},"eF":[{"gH":1}]}})");
}

}  // namespace
