// mieru links: the standard sharing URL (a protobuf profile built here), the
// URL and simple URL forms, the JSON configuration import, and the shared
// port-list and traffic-pattern checks.
#include "proxy/link_mieru.h"
#include "proxy/link_parser.h"
#include "proxy/protobuf_reader.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using proxy_test::b64;
using proxy_test::LogCapture;
using proxy_test::captured;

namespace {

// ---- a tiny protobuf writer -------------------------------------------------

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string f_varint(int field, uint64_t v) { return varint(static_cast<uint64_t>(field) << 3) + varint(v); }
std::string f_bytes(int field, const std::string &b) {
  return varint((static_cast<uint64_t>(field) << 3) | 2) + varint(b.size()) + b;
}

std::string binding(int proto, int port, const std::string &range = "") {
  std::string b = f_varint(2, proto);
  if (port) b += f_varint(1, port);
  if (!range.empty()) b += f_bytes(3, range);
  return b;
}

struct profile_spec {
  std::string name = "p1";
  std::string user = "alice", password = "secret", hashed;
  std::vector<std::string> servers;
  uint64_t mtu = 0, handshake = 0;
  bool dialer = false, quotas = false;
  std::string extra;
};

std::string profile(const profile_spec &s) {
  std::string user = f_bytes(1, s.user) + f_bytes(2, s.password);
  if (!s.hashed.empty()) user += f_bytes(3, s.hashed);
  if (s.quotas) user += f_bytes(4, "q");
  std::string p = f_bytes(1, s.name) + f_bytes(2, user);
  for (const std::string &srv : s.servers) p += f_bytes(3, srv);
  if (s.mtu) p += f_varint(4, s.mtu);
  p += f_bytes(5, f_varint(1, 2));
  if (s.handshake) p += f_varint(6, s.handshake);
  if (s.dialer) p += f_bytes(8, "d");
  return p + s.extra;
}

std::string server(const std::string &domain, const std::string &ip, const std::vector<std::string> &bindings) {
  std::string s;
  if (!ip.empty()) s += f_bytes(1, ip);
  if (!domain.empty()) s += f_bytes(2, domain);
  for (const std::string &b : bindings) s += f_bytes(3, b);
  return s;
}

std::string sharing(const std::vector<std::string> &profiles, const std::string &active) {
  std::string top;
  for (const std::string &p : profiles) top += f_bytes(1, p);
  top += f_bytes(2, active);
  return "mieru://" + b64(top, true, false);
}

class Mieru : public LogCapture {};

TEST_F(Mieru, StandardSharingUrl) {
  profile_spec s;
  s.servers = {server("m.example", "192.0.2.1", {binding(2, 443), binding(2, 0, "2000-2010"), binding(2, 8443)})};
  profile_spec other;
  other.name = "p0";
  other.servers = {server("other.example", "", {binding(1, 1)})};
  ProxyConfigPtr r = proxy_parse_url(sharing({profile(other), profile(s)}, "p1"));
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->type, PROXY_TYPE_MIERU);
  EXPECT_EQ(r->name, "p1");
  EXPECT_EQ(r->server, "m.example");
  EXPECT_EQ(r->port, 443);
  EXPECT_EQ(r->protocol->mieru_transport, "TCP");
  EXPECT_EQ(r->protocol->mieru_port_ranges, "2000-2010,8443-8443");
  EXPECT_EQ(r->protocol->mieru_multiplexing, "MULTIPLEXING_LOW");
  EXPECT_EQ(r->username, "alice");
  EXPECT_EQ(r->password, "secret");

  profile_spec ip = s;
  ip.servers = {server("", "2001:db8::1", {binding(1, 0, "3000-3001")})};
  ip.mtu = 1400;
  ProxyConfigPtr v6 = proxy_parse_url(sharing({profile(ip)}, "p1"));
  ASSERT_NE(v6, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(v6->server, "2001:db8::1");
  EXPECT_EQ(v6->port, 0);
  EXPECT_EQ(proxy_config_effective_port(v6.get()), 3000);
  EXPECT_EQ(v6->protocol->mieru_transport, "UDP");
}

TEST_F(Mieru, StandardSharingUrlRefusals) {
  profile_spec base;
  base.servers = {server("m.example", "", {binding(2, 443)})};
  struct {
    std::function<void(profile_spec &)> change;
    const char *line;
  } cases[] = {
      {[](profile_spec &s) { s.servers[0] = server("m.example", "", {binding(2, 443), binding(1, 444)}); },
       "mieru: mixed TCP/UDP bindings cannot be represented by one outbound"},
      {[](profile_spec &s) { s.servers.push_back(s.servers[0]); },
       "mieru: multiple servers cannot be represented by one sing-box outbound"},
      {[](profile_spec &s) { s.hashed = "h"; }, "mieru: hashed passwords are not exposed by sing-box Mieru outbound"},
      {[](profile_spec &s) { s.quotas = true; }, "mieru: client quotas are not supported"},
      {[](profile_spec &s) { s.dialer = true; }, "mieru: client dialer from standard sharing URL is not supported"},
      {[](profile_spec &s) { s.handshake = 2; }, "mieru: HANDSHAKE_NO_WAIT is not exposed by sing-box Mieru outbound"},
      {[](profile_spec &s) { s.mtu = 1350; }, "mieru: MTU value 1350 differs from the fixed sing-box default 1400"},
      {[](profile_spec &s) { s.mtu = 1501; }, "mieru: MTU value 1501 is outside [1280, 1500]"},
      {[](profile_spec &s) { s.servers[0] = server("", "not-an-ip", {binding(2, 443)}); },
       "mieru: invalid server ipAddress 'not-an-ip'"},
      {[](profile_spec &s) { s.user = std::string(65, 'u'); }, "mieru: username exceeds 64 bytes"},
  };
  for (const auto &c : cases) {
    profile_spec s = base;
    c.change(s);
    log_capture_clear();
    EXPECT_EQ(proxy_parse_url(sharing({profile(s)}, "p1")), nullptr) << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line << "\n" << all_lines();
    EXPECT_STREQ(proxy_parser_last_error(), "mieru: invalid or unsupported standard sharing URL");
  }
  profile_spec ok = base;
  ok.user = std::string(64, 'u');
  EXPECT_NE(proxy_parse_url(sharing({profile(ok)}, "p1")), nullptr);
  EXPECT_EQ(proxy_parse_url(sharing({profile(base)}, "absent")), nullptr);
  log_capture_clear();
  EXPECT_EQ(proxy_parse_url(sharing({profile(base)}, "p1") + "#name"), nullptr);
  EXPECT_TRUE(captured().empty());
  // Garbage protobuf never reads past its input.
  for (const std::string &junk : {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),
                                  std::string("\x0a\x7f", 2), std::string("\x0b", 1), f_bytes(1, std::string(3, '\x0a'))})
    EXPECT_EQ(proxy_parse_url("mieru://" + b64(junk)), nullptr);
}

TEST_F(Mieru, UrlForm) {
  ProxyConfigPtr r = proxy_parse_url(
      "mieru://alice:p%40ss@m.example?transport=tcp&server_ports=2000-2010,%203000&multiplexing=multiplexing_low#n");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->password, "p@ss");
  EXPECT_EQ(r->protocol->mieru_transport, "TCP");
  EXPECT_EQ(r->protocol->mieru_port_ranges, "2000-2010,3000-3000");
  EXPECT_EQ(r->protocol->mieru_multiplexing, "MULTIPLEXING_LOW");
  EXPECT_EQ(proxy_parse_url("mieru://a:b@m.example?transport=TCP&server_ports=3000-2000"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "mieru: invalid server_ports '3000-2000'");
  EXPECT_EQ(proxy_parse_url("mieru://a:b@m.example:443?transport=TCP&multiplexing=LOW"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "mieru: invalid multiplexing 'LOW'");
  EXPECT_EQ(proxy_parse_url("mieru://a:b@m.example?transport=TCP"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "m.example:0: mieru: missing both server_port and server_ports");
  EXPECT_EQ(proxy_parse_url("mieru://a:b@m.example:443?transport=QUIC"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "m.example:443: mieru: unsupported transport 'QUIC'");
}

TEST_F(Mieru, SimpleUrlForm) {
  ProxyConfigPtr r = proxy_parse_url(
      "mierus://alice:pw@m.example?profile=default&port=2000-2010&protocol=tcp&port=3000&protocol=TCP&mtu=1400");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->name, "default");
  EXPECT_EQ(r->protocol->mieru_port_ranges, "2000-2010,3000-3000");
  EXPECT_EQ(r->protocol->mieru_transport, "TCP");
  for (const char *bad : {"mierus://alice:pw@m.example:443?profile=p&port=1&protocol=TCP",
                          "mierus://alice:pw@m.example?profile=p&profile=q&port=1&protocol=TCP",
                          "mierus://alice:pw@m.example?profile=p&port=1&protocol=TCP&port=2",
                          "mierus://alice:pw@m.example?profile=p&port=1&protocol=TCP&port=2&protocol=UDP",
                          "mierus://alice:pw@m.example?profile=p&port=1&protocol=TCP&handshake-mode=HANDSHAKE_NO_WAIT",
                          "mierus://alice:pw@m.example?profile=p&port=1&protocol=TCP&mtu=1500",
                          "mierus://alice@m.example?profile=p&port=1&protocol=TCP",
                          "mierus://alice:pw@m.example?port=1&protocol=TCP"})
    EXPECT_EQ(proxy_parse_url(bad), nullptr) << bad;
  EXPECT_TRUE(logged("mieru: handshake mode 'HANDSHAKE_NO_WAIT' is not exposed by sing-box Mieru outbound"));
}

TEST_F(Mieru, JsonImport) {
  const std::string ok = R"({"activeProfile":"b","profiles":[{"profileName":"a","servers":[]},
    {"profileName":"b","user":{"name":"u","password":"p","hashedPassword":"","quotas":[]},"mtu":1400,
     "multiplexing":{"level":"multiplexing_low"},"handshakeMode":"HANDSHAKE_STANDARD",
     "servers":[{"ipAddress":"192.0.2.1","domainName":"m.example","portBindings":[
       {"protocol":"TCP","port":443},{"protocol":"tcp","port":443},{"protocol":"TCP","portRange":"2000-2010"}]}]}]})";
  ProxyConfigPtr r = proxy_parse_mieru_json(ok);
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->name, "b");
  EXPECT_EQ(r->server, "m.example");
  EXPECT_EQ(r->port, 443);
  EXPECT_EQ(r->protocol->mieru_port_ranges, "2000-2010");
  EXPECT_EQ(r->protocol->mieru_multiplexing, "MULTIPLEXING_LOW");
  struct {
    std::string from, to;
    const char *line;
  } cases[] = {
      {"HANDSHAKE_STANDARD", "handshake_standard", "mieru: unsupported handshakeMode 'handshake_standard' in JSON config"},
      {"\"quotas\":[]", "\"quotas\":[1]", "mieru: client quotas are not supported"},
      {"\"mtu\":1400", "\"mtu\":1500", "mieru: MTU value 1500 differs from the fixed sing-box default 1400"},
      {"\"mtu\":1400", "\"mtu\":1501", "mieru: JSON config has invalid MTU"},
      {"\"mtu\":1400", "\"mtu\":-1", "mieru: JSON config has invalid MTU"},
      {"\"mtu\":1400", "\"mtu\":1400.0", "mieru: JSON config has invalid MTU"},
      {"\"activeProfile\":\"b\"", "\"activeProfile\":\"c\"", "mieru: activeProfile 'c' is not present in profiles[]"},
      {"{\"protocol\":\"tcp\",\"port\":443}", "{\"protocol\":\"UDP\",\"port\":443}",
       "mieru: mixed TCP/UDP JSON portBindings cannot be represented by one outbound"},
      {"\"ipAddress\":\"192.0.2.1\"", "\"ipAddress\":\"999.1.1.1\"", "mieru: JSON config has invalid ipAddress"},
  };
  for (const auto &c : cases) {
    std::string text = ok;
    size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    EXPECT_EQ(proxy_parse_mieru_json(text), nullptr) << c.to;
    EXPECT_STREQ(proxy_parser_last_error(), c.line) << c.to;
  }
  std::string big = ok + std::string(65536 - ok.size(), ' ');
  EXPECT_EQ(proxy_parse_mieru_json(big), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "mieru: JSON config exceeds the 65535-byte import limit");
  big.pop_back();
  EXPECT_NE(proxy_parse_mieru_json(big), nullptr);
  EXPECT_EQ(proxy_parse_mieru_json("[1]"), nullptr);
  EXPECT_EQ(proxy_parse_mieru_json("{"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "mieru: invalid JSON config");
}

TEST(MieruShared, PortListsAndPatterns) {
  EXPECT_EQ(mieru_port_list_normalize("1-2, 5"), "1-2,5-5");
  EXPECT_FALSE(mieru_port_list_normalize("").has_value());
  EXPECT_FALSE(mieru_port_list_normalize("1,,2").has_value());
  EXPECT_FALSE(mieru_port_list_normalize("0").has_value());
  EXPECT_FALSE(mieru_port_list_normalize("5-4").has_value());
  EXPECT_FALSE(mieru_port_list_normalize("1-2x").has_value());
  EXPECT_TRUE(mieru_traffic_pattern_valid(""));
  EXPECT_TRUE(mieru_traffic_pattern_valid(b64(f_varint(1, 5) + f_bytes(3, f_varint(2, 100)))));
  EXPECT_FALSE(mieru_traffic_pattern_valid(b64(f_bytes(3, f_varint(2, 101)))));
  EXPECT_TRUE(mieru_traffic_pattern_valid(b64(f_bytes(4, f_varint(3, 2) + f_varint(4, 3) + f_bytes(5, "abcd")))));
  EXPECT_FALSE(mieru_traffic_pattern_valid(b64(f_bytes(4, f_varint(3, 4) + f_varint(4, 3)))));
  EXPECT_FALSE(mieru_traffic_pattern_valid(b64(f_bytes(4, f_bytes(5, "abc")))));
  EXPECT_FALSE(mieru_traffic_pattern_valid(b64(f_bytes(1, "x"))));
  EXPECT_FALSE(mieru_traffic_pattern_valid("!!"));
  EXPECT_FALSE(mieru_traffic_pattern_valid(std::string(65536, 'A')));
}

TEST(MieruShared, ProtobufReaderBounds) {
  const uint8_t ten[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02};
  protobuf_cursor c{ten, sizeof ten, 0};
  EXPECT_FALSE(protobuf_read_varint(&c, nullptr));
  const uint8_t len[] = {0x0a, 0x05, 'a'};
  protobuf_cursor d{len, sizeof len, 0};
  uint32_t f = 0, w = 0;
  ASSERT_TRUE(protobuf_cursor_read_tag(&d, &f, &w));
  EXPECT_FALSE(protobuf_cursor_read_bytes(&d, nullptr));
  std::string text;
  EXPECT_FALSE(protobuf_bytes_to_utf8({reinterpret_cast<const uint8_t *>("\xC0\x80"), 2}, &text));
  EXPECT_FALSE(protobuf_bytes_to_utf8({reinterpret_cast<const uint8_t *>("\xED\xA0\x80"), 3}, &text));
  EXPECT_FALSE(protobuf_bytes_to_utf8({reinterpret_cast<const uint8_t *>("a\0b"), 3}, &text));
  EXPECT_TRUE(protobuf_bytes_to_utf8({reinterpret_cast<const uint8_t *>("\xF0\x9F\x98\x80"), 4}, &text));
}

}  // namespace
