// The Clash YAML importer on real libyaml: the root proxies list only, value
// rules, option blocks, transports, port hopping, plugin options, limits,
// filters and syntax errors.
#include "proxy/clash_importer.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy_test_util.h"

namespace {

class ClashImporterTest : public proxy_test::LogCapture {
 protected:
  std::vector<ProxyConfigPtr> parse(const std::string &yaml, size_t max = 100, int *rc = nullptr) {
    std::vector<ProxyConfigPtr> out;
    int r = clash_parser_parse_yaml_all(yaml.c_str(), &out, max);
    if (rc) *rc = r;
    return out;
  }
};

const char *kDoc = R"(
port: 7890
proxies:
  - name: "ws node"
    type: vless
    server: a.example
    port: 443
    uuid: b831381d-6324-4d53-ad4f-8cda48b30811
    network: tcp
    tls: true
    servername: sni.example
    ws-opts:
      path: /ws
      headers:
        Host: [cdn.example, other.example]
        X-Extra: one
  - name: grpc stays
    type: trojan
    server: b.example
    port: 443
    password: secret
    network: grpc
    ws-opts: {path: /ignored}
  - {name: h2 forced, type: vmess, server: c.example, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: ws, h2-opts: {host: [h2.example, x.example], path: /h2}}
  - name: ss plugin
    type: ss
    server: d.example
    port: 8388
    cipher: aes-256-gcm
    password: p
    plugin: v2ray-plugin
    plugin-opts: {mode: websocket, tls: "true", mux: "false", host: example}
  - [nested, list, skipped]
  - name: after nested
    type: trojan
    server: e.example
    port: 443
    password: secret
proxy-groups:
  - name: g
    proxies: [x]
)";

TEST_F(ClashImporterTest, ReadsTheRootProxiesList) {
  int rc = -1;
  auto out = parse(kDoc, 100, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(out.size(), 5u);
  const ProxyConfig &ws = *out[0];
  EXPECT_EQ(ws.transport.value, "ws");
  EXPECT_EQ(ws.ws->path.value, "/ws");
  EXPECT_EQ(ws.ws->host.value, "cdn.example");
  EXPECT_EQ(ws.ws->headers.value, R"({"Host":["cdn.example","other.example"],"X-Extra":"one"})");
  EXPECT_EQ(ws.security.value, "tls");
  EXPECT_EQ(out[1]->transport.value, "grpc");
  EXPECT_EQ(out[2]->transport.value, "h2");
  EXPECT_EQ(out[2]->h2->host.value, "h2.example");
  EXPECT_EQ(out[3]->protocol->ss_plugin_opts, "mode=websocket;tls;;host=example");
  EXPECT_EQ(out[4]->name, "after nested");
}

TEST_F(ClashImporterTest, OnlyTheRootKeyCounts) {
  int rc = 0;
  auto out = parse("providers:\n  p:\n    proxies:\n      - {name: a, type: trojan, server: a.example, port: 443, "
                   "password: x}\n",
                   100, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(out.empty());
}

std::string hy2(const std::string &extra) {
  return "proxies:\n  - {name: h, type: hysteria2, server: h.example, password: pw" + extra + "}\n";
}

TEST_F(ClashImporterTest, PortsAndHopInterval) {
  struct {
    std::string extra;
    int port;
    const char *hop_ports;
    int interval;
  } cases[] = {
      {", ports: '443,8443-8500'", 443, "8443-8500", 0},
      {", ports: 20000-30000, hop-interval: 5", 20000, "20000-30000", 5},
      {", ports: '443'", 443, "", 0},
      {", port: 1, ports: 2-3, hop-interval: 4", 1, "2-3", 0},
      {", port: 1, ports: 2-3, hop-interval: 5s", 1, "2-3", 5},
      {", port: 1, ports: 2-3, hop-interval: 1m", 1, "2-3", 60},
      {", port: 1, ports: 2-3, hop-interval: 2h", 1, "2-3", 7200},
      {", port: 1, ports: 2-3, hop-interval: '5 s'", 1, "2-3", 5},
      {", port: 1, ports: 2-3, hop-interval: 5sec", 1, "2-3", 0},
      {", port: 1, hop-interval: 30", 1, "", 0},  // no hop ports: interval dropped
  };
  for (const auto &c : cases) {
    auto out = parse(hy2(c.extra));
    ASSERT_EQ(out.size(), 1u) << c.extra;
    EXPECT_EQ(out[0]->port, c.port) << c.extra;
    EXPECT_EQ(out[0]->hysteria->hop_ports, c.hop_ports) << c.extra;
    EXPECT_EQ(out[0]->hysteria->hop_interval.value, c.interval) << c.extra;
  }
}

TEST_F(ClashImporterTest, RefusedRecords) {
  struct {
    std::string proxy;
    const char *message;
  } cases[] = {
      {"{name: a, type: ss, server: a.example, port: 1, cipher: rot13, password: p}",
       "Skipping shadowsocks proxy: missing required method"},
      {"{name: a, type: vless, server: a.example, port: 443}", "Skipping vless proxy: missing required uuid"},
      {"{name: a, type: trojan, server: a.example, port: 70000, password: p}", "invalid port 70000"},
      {"{name: a, type: trojan, server: a.example, port: 99999999999, password: p}",
       "Skipping trojan proxy: missing required port"},
      {"{name: a, type: wireguard, server: a.example, port: 1}", "Skipping unsupported type: wireguard"},
      {"{type: snell, server: a.example, port: 1, psk: k, version: 2, udp: true}",
       "Skipping Snell proxy unnamed: UDP requires version 3-6"},
  };
  for (const auto &c : cases) {
    log_capture_clear();
    int rc = 0;
    auto out = parse("proxies:\n  - " + c.proxy + "\n", 100, &rc);
    EXPECT_EQ(rc, -1) << c.proxy;
    EXPECT_TRUE(logged(c.message)) << c.proxy << "\n" << all_lines();
  }
}

TEST_F(ClashImporterTest, LimitFilterAndSyntaxErrors) {
  std::string two =
      "proxies:\n  - {name: a, type: trojan, server: a.example, port: 443, password: x}\n"
      "  - {name: b, type: trojan, server: b.example, port: 443, password: x}\n";
  auto limited = parse(two, 1);
  EXPECT_EQ(limited.size(), 1u);
  EXPECT_TRUE(logged("Proxy limit reached (1)"));

  std::vector<ProxyConfigPtr> out;
  size_t validated = 0;
  auto drop_all = [](ProxyConfig *, void *) { return 0; };
  EXPECT_EQ(clash_parser_parse_yaml(two.c_str(), &out, 10, drop_all, nullptr, &validated), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(validated, 2u);

  int rc = 0;
  auto broken = parse(two + "  - {name: c, type: [unclosed\n", 100, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(broken.empty());
  EXPECT_TRUE(logged("YAML parse error at line"));
}

// Nesting and directives far past any subscription's make a document the
// importer cannot read: libyaml's work on them would grow faster than the
// text. Up to the bounds the document is read as before. A directive starts
// a line after any break libyaml knows (the UTF-8 NEL, LS and PS too); a
// "%" after a letter whose last byte is one of theirs ("х" is D1 85) is no
// directive.
TEST_F(ClashImporterTest, NestingAndDirectivesPastTheirBoundsAreUnreadable) {
  const std::string proxy = "{name: a, type: trojan, server: a.example, port: 443, password: x, extra: ";
  // The root mapping, the list and the proxy are three levels.
  auto nested = [&](int levels) {
    return "proxies:\n  - " + proxy + std::string(size_t(levels - 3), '[') + std::string(size_t(levels - 3), ']') +
           "}\n";
  };
  auto declared = [&](int directives, const std::string &line_end = "\n") {
    std::string doc;
    for (int i = 0; i < directives; i++) doc += "%TAG !t" + std::to_string(i) + "! tag:example.com,2024:" + line_end;
    return doc + "---\nproxies:\n  - " + proxy + "1}\n";
  };
  std::string letters;
  for (const char *letter : {"х", "Ш", "©", "\u2005"}) {
    for (int i = 0; i < 65; i++) letters += std::string(letter) + "%";
  }
  struct {
    std::string doc;
    size_t proxies;
    const char *message;
  } cases[] = {
      {nested(32), 1, nullptr},
      {nested(33), 0, "YAML nests deeper than 32 levels at line 2"},
      {"proxies: " + std::string(size_t(1) << 20, '['), 0, "YAML nests deeper than 32 levels at line 1"},
      {declared(64), 1, nullptr},
      {declared(65), 0, "YAML document declares more than 64 directives"},
      {declared(65, "\r"), 0, "YAML document declares more than 64 directives"},
      {declared(65, "\xC2\x85"), 0, "YAML document declares more than 64 directives"},
      {declared(65, "\xE2\x80\xA8"), 0, "YAML document declares more than 64 directives"},
      {declared(65, "\xE2\x80\xA9"), 0, "YAML document declares more than 64 directives"},
      {"proxies:\n  - " + proxy + "\"" + letters + "\"}\n", 1, nullptr},
  };
  for (const auto &c : cases) {
    log_capture_clear();
    int rc = 0;
    auto out = parse(c.doc, 100, &rc);
    EXPECT_EQ(out.size(), c.proxies) << c.doc.substr(0, 200);
    EXPECT_EQ(rc, c.proxies ? 0 : -1);
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << all_lines();
    }
  }
}

}  // namespace
